#include "tools/codebuddy/codebuddy_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "live/jsonc_editor.hpp"
#include "models/app_type.hpp"
#include "models/provider_meta.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::codebuddy {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Serialises every read-modify-write of models.json in the process.
std::mutex& models_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct ModelsDocument {
  live::JsoncDocument doc;
  json::Value models = json::Value::array();
  bool exists = false;
  bool bom = false;
};

Result<ModelsDocument> load_models_document(const Path& path) {
  auto bytes = live::read_live_text(path);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error().code));
  }
  ModelsDocument out;
  out.exists = bytes->has_value();
  std::string_view text = *bytes ? std::string_view(**bytes) : std::string_view();
  if (text.starts_with(kBom)) {
    text.remove_prefix(kBom.size());
    out.bom = true;
  }
  if (core::trim_white_space(text).empty()) {
    text = "{}";
  }
  if (!json::parse(text)) {
    return fail(AppError::config(
        "CodeBuddy models.json is not valid JSON (comments and trailing commas are not "
        "supported)"));
  }
  auto doc = live::jsonc_parse_document(text, live::JsoncRootKind::Object);
  if (!doc) {
    return fail(AppError::config("Invalid CodeBuddy models.json"));
  }
  out.doc = std::move(*doc);
  auto it = out.doc.value.find("models");
  if (it != out.doc.value.end() && !it->is_null()) {
    if (!it->is_array()) {
      return fail(AppError::config("CodeBuddy models.json \"models\" must be an array"));
    }
    out.models = *it;
  }
  return out;
}

// The trimmed id of an entry, none when it has no usable one.
std::optional<std::string> entry_id(const json::Value& entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string()) {
    return std::nullopt;
  }
  std::string_view id = core::trim_white_space(it->get_ref<const std::string&>());
  return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

// CodeBuddy's default model, none on any failure.
std::optional<std::string> default_model(const Path& settings_path) {
  auto bytes = live::read_live_text(settings_path);
  if (!bytes || !*bytes) {
    return std::nullopt;
  }
  std::string_view text = **bytes;
  if (text.starts_with(kBom)) {
    text.remove_prefix(kBom.size());
  }
  auto doc = live::jsonc_parse_document(text, live::JsoncRootKind::Object);
  if (!doc) {
    return std::nullopt;
  }
  auto it = doc->value.find("model");
  if (it == doc->value.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

enum class EditKind { Add, Upsert, Remove };

Status edit_models_file(const Path& home, std::string_view id, const json::Value* entry,
                        EditKind kind) {
  std::lock_guard lock(models_file_mutex());
  const Path path = codebuddy_models_path(home);
  ModelsDocument loaded = TRY(load_models_document(path));
  json::Value& models = loaded.models;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (entry_id(models[i]) == id) {
      found = i;
      break;
    }
  }
  json::Value root = loaded.doc.value;
  if (kind == EditKind::Remove) {
    if (!found) {
      return {};
    }
    if (auto current = default_model(codebuddy_settings_path(home));
        current && (*current == id || *current == fmt::format("custom-local:{}", id))) {
      return fail(AppError::invalid_input(
          "Select another default model in CodeBuddy before removing this model"));
    }
    models.erase(models.begin() + static_cast<std::ptrdiff_t>(*found));
  } else {
    if (found && kind == EditKind::Add) {
      return fail(AppError::invalid_input(fmt::format("CodeBuddy model '{}' already exists", id)));
    }
    json::Value next = *entry;
    next["id"] = std::string(id);
    if (found) {
      models[*found] = std::move(next);
    } else {
      models.push_back(std::move(next));
      auto avail = root.find("availableModels");
      if (avail != root.end() && avail->is_array() && !avail->empty()) {
        const bool listed = std::ranges::any_of(*avail, [&](const json::Value& v) {
          return v.is_string() && v.get_ref<const std::string&>() == id;
        });
        if (!listed) {
          avail->push_back(std::string(id));
        }
      }
    }
  }
  root["models"] = std::move(models);
  const bool changed = TRY(live::jsonc_set_root_value(loaded.doc, root));
  if (!changed && loaded.exists) {
    return {};
  }
  std::string text = TRY(live::jsonc_render_checked(loaded.doc));
  if (loaded.bom) {
    text.insert(0, kBom);
  }
  TRY_VOID(create_tool_dir(path.parent_path()));
  // The file holds API keys: one the program creates is private; an existing one keeps its mode.
  return core::fs::write_file_atomic(path, text, owner_only_new_file());
}

bool has_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, i);
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) {
      return true;
    }
    i += c.len;
  }
  return false;
}

bool valid_endpoint(const json::Value& entry) {
  auto it = entry.find("url");
  std::string_view url;
  if (it != entry.end() && it->is_string()) {
    url = core::trim_white_space(it->get_ref<const std::string&>());
  }
  if (url.find("${") != std::string_view::npos) {
    return true;
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    return false;
  }
  const std::string scheme = core::ascii_lower(parsed->scheme());
  return (scheme == "http" || scheme == "https") && parsed->has_authority() &&
         !parsed->encoded_host().empty();
}

}  // namespace

Path codebuddy_config_dir(const Path& home) {
  if (auto dir = settings::config_dir_override(models::AppType::Codebuddy)) {
    return *dir;
  }
  if (const char* env = std::getenv("CODEBUDDY_CONFIG_DIR");
      env != nullptr && core::is_valid_utf8(env)) {
    std::string_view trimmed = core::trim_white_space(env);
    if (!trimmed.empty()) {
      return Path(std::string(trimmed));
    }
  }
  return home / ".codebuddy";
}
Path codebuddy_models_path(const Path& home) { return codebuddy_config_dir(home) / "models.json"; }
Path codebuddy_settings_path(const Path& home) {
  return codebuddy_config_dir(home) / "settings.json";
}

Result<json::Value> read_codebuddy_models(const Path& home) {
  ModelsDocument loaded = TRY(load_models_document(codebuddy_models_path(home)));
  json::Value out = json::Value::object();
  for (const json::Value& entry : loaded.models) {
    if (auto id = entry_id(entry); id && !out.contains(*id)) {
      out[*id] = entry;
    }
  }
  return out;
}

Result<bool> codebuddy_model_is_live(const Path& home, std::string_view id) {
  json::Value models = TRY(read_codebuddy_models(home));
  return models.contains(std::string(id));
}

Status validate_codebuddy_model(std::string_view id, const json::Value& entry) {
  const std::string_view trimmed = core::trim_white_space(id);
  if (trimmed.empty() || trimmed != id || has_control_chars(id)) {
    return fail(
        AppError::invalid_input("Enter a CodeBuddy model ID without leading or trailing spaces"));
  }
  if (!entry.is_object()) {
    return fail(AppError::invalid_input("CodeBuddy model configuration must be a JSON object"));
  }
  if (!valid_endpoint(entry)) {
    return fail(AppError::invalid_input("Enter a valid CodeBuddy endpoint URL"));
  }
  for (const char* field : {"name", "vendor", "apiKey", "api"}) {
    if (auto it = entry.find(field); it != entry.end() && !it->is_string()) {
      return fail(AppError::invalid_input(
          fmt::format("CodeBuddy model field \"{}\" must be a string", field)));
    }
  }
  for (const char* field : {"maxInputTokens", "maxOutputTokens"}) {
    if (auto it = entry.find(field); it != entry.end()) {
      const bool positive =
          (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1) ||
          (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 1);
      if (!positive) {
        return fail(AppError::invalid_input(
            fmt::format("CodeBuddy model field \"{}\" must be a positive integer", field)));
      }
    }
  }
  for (const char* field : {"supportsToolCall", "supportsImages", "supportsReasoning"}) {
    if (auto it = entry.find(field); it != entry.end() && !it->is_boolean()) {
      return fail(AppError::invalid_input(
          fmt::format("CodeBuddy model field \"{}\" must be true or false", field)));
    }
  }
  return {};
}

Status add_codebuddy_model(const Path& home, std::string_view id, const json::Value& entry) {
  TRY_VOID(validate_codebuddy_model(id, entry));
  return edit_models_file(home, id, &entry, EditKind::Add);
}

Status upsert_codebuddy_model(const Path& home, std::string_view id, const json::Value& entry) {
  TRY_VOID(validate_codebuddy_model(id, entry));
  return edit_models_file(home, id, &entry, EditKind::Upsert);
}

Status remove_codebuddy_model(const Path& home, std::string_view id) {
  std::error_code ec;
  (void)std::filesystem::status(codebuddy_models_path(home), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return {};
    }
    return fail(AppError::io(codebuddy_models_path(home).string(), ec));
  }
  return edit_models_file(home, id, nullptr, EditKind::Remove);
}

std::optional<std::string> codebuddy_bound_account_id(const models::ProviderMeta& meta) {
  auto id = meta.bound_account_id("codebuddy_oauth");
  if (!id) {
    return std::nullopt;
  }
  std::string_view trimmed = core::trim_white_space(*id);
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

}  // namespace tallowby::tools::codebuddy
