#include "tools/codex/catalog.hpp"

#include <algorithm>
#include <charconv>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/json_fields.hpp"

namespace tallowby::tools::codex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogLog = "tallowby_lib::codex_config";

// The camelCase key when present, else the snake_case key.
const json::Value* field(const json::Value& obj, std::string_view camel,
                         std::string_view snake = {}) {
  auto it = obj.find(camel);
  if (it != obj.end()) {
    return &*it;
  }
  if (!snake.empty()) {
    it = obj.find(snake);
    if (it != obj.end()) {
      return &*it;
    }
  }
  return nullptr;
}

std::optional<bool> boolean(const json::Value* v) {
  return v != nullptr && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

std::optional<std::uint64_t> positive_count(const json::Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (!v->is_string()) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(v->get_ref<const std::string&>());
  if (t.starts_with('+')) {
    t.remove_prefix(1);
  }
  if (t.empty() || !std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || ptr != t.data() + t.size() || n == 0) {
    return std::nullopt;
  }
  return n;
}

const json::Value* catalog_object(const json::Value& settings) {
  if (!settings.is_object()) {
    return nullptr;
  }
  auto it = settings.find("modelCatalog");
  return it != settings.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::vector<ModelCatalogEntry> parse_model_catalog_entries(const json::Value& settings) {
  std::vector<ModelCatalogEntry> out;
  const json::Value* catalog = catalog_object(settings);
  const json::Value* models = catalog != nullptr ? field(*catalog, "models") : nullptr;
  if (models == nullptr || !models->is_array()) {
    return out;
  }
  for (const json::Value& item : *models) {
    if (!item.is_object()) {
      continue;
    }
    auto model = json_trimmed_string(field(item, "model"));
    if (!model || std::ranges::any_of(out, [&](const auto& e) { return e.model == *model; })) {
      continue;
    }
    ModelCatalogEntry e;
    e.model = *model;
    e.display_name = json_trimmed_string(field(item, "displayName", "display_name"));
    e.context_window = positive_count(field(item, "contextWindow", "context_window"));
    e.supports_parallel_tool_calls =
        boolean(field(item, "supportsParallelToolCalls", "supports_parallel_tool_calls"));
    if (const json::Value* m = field(item, "inputModalities", "input_modalities");
        m != nullptr && m->is_array()) {
      std::vector<std::string> list;
      for (const auto& s : *m) {
        if (s.is_string()) {
          list.push_back(s.get<std::string>());
        }
      }
      if (!list.empty()) {
        e.input_modalities = std::move(list);
      }
    }
    e.base_instructions = json_trimmed_string(field(item, "baseInstructions", "base_instructions"));
    if (const json::Value* r = field(item, "reasoningLevels", "reasoning_levels");
        r != nullptr && r->is_array()) {
      std::vector<std::string> list;
      for (const auto& s : *r) {
        if (auto t = json_trimmed_string(&s)) {
          list.push_back(*t);
        }
      }
      if (!list.empty()) {
        e.reasoning_levels = std::move(list);
      }
    }
    e.default_reasoning_level =
        json_trimmed_string(field(item, "defaultReasoningLevel", "default_reasoning_level"));
    e.fast = boolean(field(item, "fast"));
    e.lite = boolean(field(item, "lite"));
    out.push_back(std::move(e));
  }
  return out;
}

bool model_catalog_official_speed_tiers(const json::Value& settings) {
  const json::Value* catalog = catalog_object(settings);
  return catalog != nullptr && boolean(field(*catalog, "officialSpeedTiers")) == true;
}

std::optional<std::string> model_catalog_auto_review_model(const json::Value& settings) {
  const json::Value* catalog = catalog_object(settings);
  return catalog != nullptr ? json_trimmed_string(field(*catalog, "autoReviewModel"))
                            : std::nullopt;
}

std::optional<fs::path> guard_codex_model_catalog_path(std::string_view config_text,
                                                       const fs::path& codex_dir) {
  if (core::trim_white_space(config_text).empty()) {
    return std::nullopt;
  }
  auto doc = toml::parse(config_text);
  if (!doc) {
    return std::nullopt;
  }
  auto value = toml_nonempty_string(doc->root().get("model_catalog_json"));
  if (!value) {
    return std::nullopt;
  }
  fs::path named(*value);
  std::string file_name = named.filename().string();
  if (!core::is_valid_utf8(file_name) || file_name != kCatalogFile) {
    return std::nullopt;
  }
  fs::path resolved = value->starts_with('/') || named.is_absolute() ? named : codex_dir / named;
  if (!core::fs::is_path_within(codex_dir, resolved)) {
    TLOG_WARN(kCatalogLog, "Codex model_catalog_json 指向配置目录外: {}（允许目录: {}）",
              resolved.string(), codex_dir.string());
    return std::nullopt;
  }
  std::error_code ec;
  if (fs::status(resolved, ec).type() == fs::file_type::not_found || ec) {
    return resolved;
  }
  fs::path canonical = fs::canonical(resolved, ec);
  if (ec) {
    TLOG_WARN(kCatalogLog, "Codex model_catalog_json canonicalize 失败: {}: {}", resolved.string(),
              os_error_text(ec));
    return std::nullopt;
  }
  std::error_code dir_ec;
  fs::path canonical_dir = fs::canonical(codex_dir, dir_ec);
  if (dir_ec) {
    canonical_dir = codex_dir;
  }
  if (!core::fs::is_path_within(canonical_dir, canonical)) {
    TLOG_WARN(kCatalogLog,
              "Codex model_catalog_json 经符号链接解析到配置目录外: {} -> {}（允许目录: {}）",
              resolved.string(), canonical.string(), canonical_dir.string());
    return std::nullopt;
  }
  return canonical;
}

std::optional<std::int64_t> read_codex_config_positive_int(std::string_view config_text,
                                                           std::string_view key) {
  auto doc = toml::parse(config_text);
  if (!doc) {
    return std::nullopt;
  }
  const toml::Item* item = doc->root().get(key);
  auto n = item != nullptr && item->as_value() != nullptr ? item->as_value()->as_integer()
                                                          : std::nullopt;
  return n && *n > 0 ? n : std::nullopt;
}

}  // namespace tallowby::tools::codex
