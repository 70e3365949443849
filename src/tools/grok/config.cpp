#include "tools/grok/config.hpp"

#include <cstdlib>
#include <system_error>

#include "core/fs.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "models/app_type.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::tools::grok {

namespace stdfs = std::filesystem;

namespace {

using core::trim_white_space;

const toml::Table* table_like(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item != nullptr ? item->as_table_like() : nullptr;
}

}  // namespace

std::optional<std::string> toml_non_blank_text(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  const toml::Value* v = item != nullptr ? item->as_value() : nullptr;
  const std::string* s = v != nullptr ? v->as_string() : nullptr;
  if (s == nullptr || trim_white_space(*s).empty()) {
    return std::nullopt;
  }
  return std::string(trim_white_space(*s));
}

namespace {

std::optional<std::int64_t> integer(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  const toml::Value* v = item != nullptr ? item->as_value() : nullptr;
  return v != nullptr && v->kind() == toml::ValueKind::Integer ? v->as_integer() : std::nullopt;
}

AppError field_missing(std::string_view field) {
  return AppError::localized(
      "provider.grokbuild.field.missing",
      "Grok Build 配置缺少有效的 " + std::string(field) + " 字段",
      "Grok Build configuration is missing a valid " + std::string(field) + " field");
}

}  // namespace

Path grok_config_dir(const std::optional<Path>& override_dir, const Path& home) {
  return override_dir ? *override_dir : home / ".grok";
}

Path grok_config_toml_path(const Path& config_dir) { return config_dir / "config.toml"; }

std::vector<Path> grok_session_roots(const Path& config_dir) {
  return {config_dir / "sessions", config_dir / "archived_sessions"};
}

std::vector<Path> grok_session_roots() {
  return grok_session_roots(
      grok_config_dir(settings::config_dir_override(models::AppType::GrokBuild),
                      core::fs::get_home_dir()));
}

AppError grok_invalid_toml_error(std::string_view parser_message) {
  return AppError::localized("provider.grokbuild.config.invalid_toml",
                             "Grok Build config.toml 格式错误: " + std::string(parser_message),
                             "Invalid Grok Build config.toml: " + std::string(parser_message));
}

std::optional<GrokModelEntry> read_grok_model_entry(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return std::nullopt;
  }
  const toml::Table& root = doc->root();
  const toml::Table* models = table_like(root, "models");
  const toml::Table* model = table_like(root, "model");
  if (models == nullptr || model == nullptr) {
    return std::nullopt;
  }
  auto key = toml_non_blank_text(*models, "default");
  const toml::Table* entry = key ? table_like(*model, *key) : nullptr;
  if (entry == nullptr) {
    return std::nullopt;
  }
  GrokModelEntry out;
  out.key = *key;
  auto m = toml_non_blank_text(*entry, "model");
  auto base = toml_non_blank_text(*entry, "base_url");
  auto name = toml_non_blank_text(*entry, "name");
  auto backend = toml_non_blank_text(*entry, "api_backend");
  auto window = integer(*entry, "context_window");
  out.api_key = toml_non_blank_text(*entry, "api_key");
  out.env_key = toml_non_blank_text(*entry, "env_key");
  if (!m || !base || !name || !backend || !window || (!out.api_key && !out.env_key)) {
    return std::nullopt;
  }
  while (base->ends_with('/')) {
    base->pop_back();
  }
  out.model = *m;
  out.base_url = *base;
  out.name = *name;
  out.api_backend = *backend;
  out.context_window = *window;
  return out;
}

std::optional<std::string> grok_live_base_url(std::string_view text) {
  auto entry = read_grok_model_entry(text);
  return entry ? std::optional(entry->base_url) : std::nullopt;
}

std::optional<std::pair<std::string, std::string>> grok_live_endpoint_and_key(
    std::string_view text) {
  auto entry = read_grok_model_entry(text);
  if (!entry) {
    return std::nullopt;
  }
  if (entry->api_key) {
    return std::pair{entry->base_url, *entry->api_key};
  }
  const char* value = std::getenv(entry->env_key->c_str());
  if (value == nullptr || !core::is_valid_utf8(value)) {
    return std::nullopt;
  }
  std::string_view key = trim_white_space(value);
  if (key.empty()) {
    return std::nullopt;
  }
  return std::pair{entry->base_url, std::string(key)};
}

bool grok_live_api_key_is(std::string_view text, std::string_view value) {
  auto entry = read_grok_model_entry(text);
  return entry && entry->api_key && *entry->api_key == value;
}

bool grok_config_has_no_models(std::string_view text) {
  auto doc = toml::parse(text);
  return doc && !doc->root().contains("models") && !doc->root().contains("model");
}

Status grok_parse_config(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(grok_invalid_toml_error(doc.error().display()));
  }
  const toml::Table& root = doc->root();
  const toml::Table* models = table_like(root, "models");
  if (models == nullptr) {
    return fail(AppError::localized("provider.grokbuild.models.missing",
                                    "Grok Build 配置缺少 [models]",
                                    "Grok Build configuration is missing [models]"));
  }
  auto key = toml_non_blank_text(*models, "default");
  if (!key) {
    return fail(field_missing("default"));
  }
  const toml::Table* model = table_like(root, "model");
  if (model == nullptr) {
    return fail(AppError::localized("provider.grokbuild.model.missing",
                                    "Grok Build 配置缺少 [model.<name>]",
                                    "Grok Build configuration is missing [model.<name>]"));
  }
  const toml::Table* entry = table_like(*model, *key);
  if (entry == nullptr) {
    return fail(AppError::localized(
        "provider.grokbuild.default_model.missing", "Grok Build 配置缺少 [model.\"" + *key + "\"]",
        "Grok Build configuration is missing [model.\"" + *key + "\"]"));
  }
  for (std::string_view field : {"model", "base_url", "name"}) {
    if (!toml_non_blank_text(*entry, field)) {
      return fail(field_missing(field));
    }
  }
  if (!toml_non_blank_text(*entry, "api_key") && !toml_non_blank_text(*entry, "env_key")) {
    return fail(AppError::localized(
        "provider.grokbuild.credentials.missing",
        "Grok Build 配置缺少有效的 api_key 或 env_key 字段",
        "Grok Build configuration is missing a valid api_key or env_key field"));
  }
  if (!toml_non_blank_text(*entry, "api_backend")) {
    return fail(field_missing("api_backend"));
  }
  auto window = integer(*entry, "context_window");
  if (!window || *window <= 0) {
    return fail(AppError::localized("provider.grokbuild.context_window.invalid",
                                    "Grok Build context_window 必须是正整数",
                                    "Grok Build context_window must be a positive integer"));
  }
  return {};
}

Status check_grok_config_toml(std::string_view text) {
  if (trim_white_space(text).empty()) {
    return {};
  }
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(grok_invalid_toml_error(doc.error().display()));
  }
  return {};
}

Result<json::Value> grok_read_live(const Path& toml_path) {
  std::error_code ec;
  const auto st = stdfs::status(toml_path, ec);
  if (ec || st.type() == stdfs::file_type::not_found) {
    return fail(AppError::localized("grokbuild.config.missing", "Grok Build 配置文件不存在",
                                    "Grok Build configuration file not found"));
  }
  auto bytes = core::fs::read_file_bytes(toml_path);
  if (!bytes) {
    return fail(AppError::io(toml_path.string(), bytes.error()));
  }
  TRY_VOID(check_grok_config_toml(*bytes));
  return json::Value{{"config", *bytes}};
}

Status strip_grok_mcp_servers(json::Value& settings) {
  if (!settings.is_object() || !settings.contains("config") || !settings["config"].is_string()) {
    return {};
  }
  const std::string& text = settings["config"].get_ref<const std::string&>();
  if (text.find("mcp") == std::string::npos) {
    return {};
  }
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(AppError::message("Invalid Grok Build config.toml: " + doc.error().display()));
  }
  toml::Table& root = doc->root();
  bool removed = root.remove("mcp_servers").has_value();
  if (toml::Item* mcp = root.get("mcp"); mcp != nullptr) {
    if (toml::Table* t = mcp->as_table_like()) {
      removed = t->remove("servers").has_value() || removed;
      if (t->empty()) {
        root.remove("mcp");
        removed = true;
      }
    }
  }
  if (removed) {
    settings["config"] = doc->to_string();
  }
  return {};
}

}  // namespace tallowby::tools::grok
