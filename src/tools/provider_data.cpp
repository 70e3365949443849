/*
 * Turns CodeBuddy's session records into token counts and model names. Usage comes in two shapes,
 * and both are reduced to the same fields, with cached tokens taken out of the input count so that
 * no token is counted twice. Model names pass through one prefix-stripping step, whether they come
 * from a record or from the caller. Missing counts become 0 and sums stop at the maximum, so odd
 * records do not wrap around.
 */
#include "tools/provider_data.hpp"

#include <algorithm>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "tools/codebuddy/codebuddy_config.hpp"

namespace tallowby::tools {

namespace {

std::uint64_t count_at(const json::Value& v, std::string_view pointer) {
  const auto* p = v.is_object() ? json::find_pointer(v, pointer) : nullptr;
  return json::non_negative_integer(p).value_or(0);
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because the unsigned sum would wrap: UINT64_MAX - 1 plus 5 gives
  // UINT64_MAX, not 3.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::string strip_custom_model_prefix(std::string_view model) {
  if (model.starts_with("custom-")) {
    // The first colon separates the prefix: "custom-acme:m1:beta" gives "m1:beta". With no colon,
    // or only blanks after it, the whole name is kept, so "custom-acme:" stays as it is.
    if (const auto colon = model.find(':'); colon != std::string_view::npos) {
      const auto rest = core::trim_white_space(model.substr(colon + 1));
      if (!rest.empty()) {
        return std::string(rest);
      }
    }
  }
  return std::string(model);
}

std::optional<std::string> normalize_session_model_id(std::string_view model) {
  // Trimming comes first, since a leading blank would hide the "custom-" prefix.
  std::string out = strip_custom_model_prefix(core::trim_white_space(model));
  return out.empty() ? std::nullopt : std::optional<std::string>(std::move(out));
}

std::filesystem::path codebuddy_projects_dir(const std::filesystem::path& home) {
  return codebuddy::codebuddy_config_dir(home) / "projects";
}

std::optional<CodeBuddyUsage> codebuddy_usage_from_json(const json::Value& record) {
  if (!record.is_object()) {
    return std::nullopt;
  }
  CodeBuddyUsage u;
  // An object here wins even when it is empty; `usage` is then not consulted.
  if (const auto* raw = json::find_member(record, "rawUsage"); raw && raw->is_object()) {
    const auto prompt = count_at(*raw, "/prompt_tokens");
    // These members are alternative names for one count, so the largest is taken instead of the
    // sum: 600 under two names stays 600.
    u.cache_read_tokens = std::max(
        {count_at(*raw, "/prompt_cache_hit_tokens"), count_at(*raw, "/cache_read_input_tokens"),
         count_at(*raw, "/cached_tokens"), count_at(*raw, "/prompt_tokens_details/cached_tokens")});
    u.cache_write_tokens = std::max(count_at(*raw, "/prompt_cache_write_tokens"),
                                    count_at(*raw, "/cache_creation_input_tokens"));
    u.reasoning_tokens = std::max(count_at(*raw, "/completion_thinking_tokens"),
                                  count_at(*raw, "/completion_tokens_details/reasoning_tokens"));
    u.output_tokens = count_at(*raw, "/completion_tokens");
    const auto cached = sat_add(u.cache_read_tokens, u.cache_write_tokens);
    // The prompt count includes cached tokens: 1000 with 600 read and 100 written leaves 300. The
    // comparison keeps the unsigned subtraction from wrapping when the cached part is larger.
    u.input_tokens = prompt > cached ? prompt - cached : 0;
    return u;
  }
  if (const auto* usage = json::find_member(record, "usage"); usage && usage->is_object()) {
    // The details are arrays in this shape, so their entries are added up; a missing array gives
    // 0.
    auto sum_over = [&](const char* array_key, const char* pointer) {
      std::uint64_t sum = 0;
      const auto* arr = json::find_member(*usage, array_key);
      if (arr != nullptr && arr->is_array()) {
        for (const auto& e : *arr) {
          sum = sat_add(sum, count_at(e, pointer));
        }
      }
      return sum;
    };
    u.cache_read_tokens = sum_over("inputTokensDetails", "/cached_tokens");
    u.reasoning_tokens = sum_over("outputTokensDetails", "/reasoning_tokens");
    u.output_tokens = count_at(*usage, "/outputTokens");
    const auto input = count_at(*usage, "/inputTokens");
    // Only cache reads are known here: an input of 500 with details of 200 and 100 leaves 200.
    u.input_tokens = input > u.cache_read_tokens ? input - u.cache_read_tokens : 0;
    return u;
  }
  return std::nullopt;
}

std::optional<std::string> codebuddy_model_id(const json::Value& record) {
  const json::Value* v = nullptr;
  // The order is the priority. A member that is not a string is passed over, but a blank string is
  // still chosen and ends as no model.
  for (const char* key : {"requestModelId", "model"}) {
    if (const auto* s = record.is_object() ? json::find_member(record, key) : nullptr;
        s && s->is_string()) {
      v = s;
      break;
    }
  }
  if (v == nullptr) {
    return std::nullopt;
  }
  auto model =
      strip_custom_model_prefix(core::trim_white_space(v->get_ref<const std::string&>()));
  return model.empty() ? std::nullopt : std::optional<std::string>(std::move(model));
}

}  // namespace tallowby::tools
