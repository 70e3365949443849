#include "services/codebuddy_ide_usage.hpp"

#include <limits>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::services {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A count is a plain non-negative integer; anything else (fractions and exponents included,
// which the reader holds as floats) counts as 0.
std::uint64_t token_count(const json::Value& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) {
    return 0;
  }
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>();
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// One plain file name: an id that could lead out of the `messages` folder is never joined.
bool is_plain_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(v > kU32Max ? kU32Max : v);
}

}  // namespace

std::optional<SessionUsageEntry> codebuddy_ide_request_usage(const json::Value& request) {
  if (!request.is_object()) {
    return std::nullopt;
  }
  auto id = request.find("id");
  if (id == request.end() || !id->is_string()) {
    return std::nullopt;
  }
  auto state = request.find("state");
  if (state == request.end() || !state->is_string() ||
      state->get_ref<const std::string&>() != "complete") {
    return std::nullopt;
  }
  auto usage = request.find("usage");
  if (usage == request.end() || !usage->is_object()) {
    return std::nullopt;
  }
  const std::uint64_t cache_read = token_count(*usage, "cacheTokens");
  const std::uint64_t cache_write = token_count(*usage, "cachedWriteTokens");
  const std::uint64_t raw_input = token_count(*usage, "inputTokens");
  const std::uint64_t output = token_count(*usage, "outputTokens");

  const std::uint64_t cached =
      cache_read > kU64Max - cache_write ? kU64Max : cache_read + cache_write;
  const std::uint64_t input = raw_input > cached ? raw_input - cached : 0;
  if (input == 0 && output == 0 && cache_read == 0 && cache_write == 0) {
    return std::nullopt;
  }

  SessionUsageEntry entry;
  entry.request_id = kCodebuddyIdeRequestIdPrefix + id->get<std::string>();
  entry.source = &request;
  entry.usage.input_tokens = clamp_u32(input);
  entry.usage.output_tokens = clamp_u32(output);
  entry.usage.cache_read_tokens = clamp_u32(cache_read);
  entry.usage.cache_creation_tokens = clamp_u32(cache_write);
  return entry;
}

std::optional<std::string> codebuddy_conversation_model(
    const json::Value& message_ids, const std::filesystem::path& conversation_dir,
    std::uint32_t& budget) {
  if (!message_ids.is_array()) {
    return std::nullopt;
  }
  for (auto it = message_ids.rbegin(); it != message_ids.rend(); ++it) {
    if (!it->is_string()) {
      continue;
    }
    if (budget > 0) {
      --budget;
    }
    if (!is_plain_file_name(it->get_ref<const std::string&>())) {
      if (budget == 0) {
        return std::nullopt;
      }
      continue;
    }
    const auto file = conversation_dir / "messages" / (it->get_ref<const std::string&>() + ".json");
    if (auto bytes = core::fs::read_file_bytes(file)) {
      if (auto doc = json::parse(*bytes); doc && doc->is_object()) {
        const auto* extra = json::find_member(*doc, "extra");
        const auto* id =
            extra && extra->is_object() ? json::find_string(*extra, "modelId") : nullptr;
        if (id != nullptr) {
          if (auto model = tools::normalize_model_id(*id)) {
            return model;
          }
        }
      }
    }
    if (budget == 0) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tallowby::services
