#include "tools/pi/pi_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/capped_file.hpp"
#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "models/app_type.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::pi {

namespace {

constexpr std::string_view kModelsKind = "Pi models";
constexpr std::string_view kSettingsKind = "Pi settings";

// Held from the read of models.json to the end of its write; separate from the general
// file-operation lock. A lock whose holder threw is taken over.
Result<core::fs::FileLockGuard> lock_pi_config() {
  return core::fs::lock_file_operations(core::fs::FileTarget::PiConfig);
}

bool file_exists(const Path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

Result<Path> absolute_dir(Path dir, std::string_view label) {
  if (!dir.is_absolute()) {
    return fail(AppError::invalid_input(
        fmt::format("{} must resolve to an absolute directory: {}", label, dir.string())));
  }
  return dir;
}

Result<json::Value> read_json5_capped(const Path& path, std::string_view kind) {
  auto bytes = TRY(core::read_file_capped(path, kind));
  return core::parse_json_or_jsonc_file(path, kind, bytes);
}

// The `providers` object to change, inserted when missing.
Result<json::Value*> providers_mut(json::Value& root, const Path& path) {
  TRY(pi_models_providers(root, path));
  if (!root.contains("providers")) {
    root["providers"] = json::Value::object();
  }
  return &root["providers"];
}

// Removes `key`; the last member takes its place.
json::Value remove_member(const json::Value& object, std::string_view key) {
  std::vector<std::pair<std::string, json::Value>> items;
  for (const auto& [k, v] : object.items()) {
    items.emplace_back(k, v);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].first == key) {
      if (i + 1 != items.size()) {
        items[i] = std::move(items.back());
      }
      items.pop_back();
      break;
    }
  }
  json::Value out = json::Value::object();
  for (auto& [k, v] : items) {
    out[k] = std::move(v);
  }
  return out;
}

// One locked read-decide-write of models.json. `decide` changes the providers object and answers
// whether the document must be written.
Status edit_models(const std::function<Result<bool>(json::Value& providers)>& decide) {
  auto lock = TRY(lock_pi_config());
  const Path path = TRY(pi_models_json());
  auto models = TRY(read_pi_models_fingerprinted(path));
  json::Value* providers = TRY(providers_mut(models.document, path));
  if (!TRY(decide(*providers))) {
    return {};
  }
  return write_pi_models_json_guarded(path, models.document, models.fingerprint);
}

Result<json::Value> read_providers() {
  auto lock = TRY(lock_pi_config());
  const Path path = TRY(pi_models_json());
  auto models = TRY(read_pi_models_fingerprinted(path));
  return pi_models_providers(models.document, path);
}

AppError changed_outside(std::string_view key) {
  return AppError::conflict(fmt::format("Pi provider '{}' changed outside Tallowby", key));
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool valid_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) {
    return false;
  }
  for (char c : name) {
    if (!is_name_char(c)) {
      return false;
    }
  }
  return true;
}

// The variable's value, or none when it is unset, empty or not UTF-8.
std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0' || !core::is_valid_utf8(v)) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

// ---- locations -------------------------------------------------------------------------------

Result<Path> pi_agent_dir() {
  if (auto dir = settings::config_dir_override(models::AppType::Pi)) {
    return absolute_dir(*dir, "Pi settings override");
  }
  // A value that is not UTF-8 is taken with its bad bytes replaced, never skipped.
  if (const char* env = std::getenv("PI_CODING_AGENT_DIR"); env != nullptr && *env != '\0') {
    return absolute_dir(core::fs::expand_tilde_path(core::utf8_lossy(env)), "PI_CODING_AGENT_DIR");
  }
  return absolute_dir(core::fs::get_home_dir() / ".pi" / "agent", "Pi default");
}

Result<Path> pi_models_json() { return TRY(pi_agent_dir()) / "models.json"; }

Result<Path> pi_settings_json_path() { return TRY(pi_agent_dir()) / "settings.json"; }

// ---- settings.json ---------------------------------------------------------------------------

Result<PiSettings> pi_settings() {
  const Path path = TRY(pi_settings_json_path());
  if (!file_exists(path)) {
    return PiSettings{};
  }
  const json::Value root = TRY(read_json5_capped(path, kSettingsKind));
  if (!root.is_object()) {
    return fail(
        AppError::config(fmt::format("Pi settings root must be an object: {}", path.string())));
  }
  auto member = [&](std::string_view name) -> Result<std::optional<std::string>> {
    const json::Value* v = json::find_member(root, name);
    if (v == nullptr || v->is_null()) {
      return std::optional<std::string>();
    }
    if (!v->is_string()) {
      return fail(AppError::config(
          fmt::format("Pi settings '{}' must be a string: {}", name, path.string())));
    }
    return std::optional<std::string>(v->get<std::string>());
  };
  return PiSettings{.default_provider = TRY(member("defaultProvider")),
                    .default_model = TRY(member("defaultModel")),
                    .session_dir = TRY(member("sessionDir"))};
}

// ---- models.json -----------------------------------------------------------------------------

Result<PiModels> read_pi_models_fingerprinted(const Path& path) {
  if (!file_exists(path)) {
    return PiModels{json::Value::object(), std::string(kMissingFingerprint)};
  }
  auto bytes = TRY(core::read_file_capped(path, kModelsKind));
  auto document = TRY(core::parse_json_or_jsonc_file(path, kModelsKind, bytes));
  return PiModels{std::move(document), core::fs::sha256_hex(bytes)};
}

Status validate_pi_provider_entry(std::string_view key, const json::Value& entry) {
  if (core::trim_white_space(key).empty()) {
    return fail(AppError::invalid_input("Pi provider key cannot be empty"));
  }
  if (!entry.is_object()) {
    return fail(AppError::invalid_input("Pi provider configuration must be an object"));
  }
  return {};
}

Result<json::Value> pi_models_providers(const json::Value& root, const Path& path) {
  if (!root.is_object()) {
    return fail(
        AppError::config(fmt::format("Pi models root must be an object: {}", path.string())));
  }
  const json::Value* providers = json::find_member(root, "providers");
  if (providers == nullptr) {
    return json::Value::object();
  }
  if (!providers->is_object()) {
    return fail(AppError::config(
        fmt::format("Pi models 'providers' must be an object: {}", path.string())));
  }
  return *providers;
}

Status write_pi_models_json_guarded(const Path& path, const json::Value& value,
                                    std::string_view expected) {
  const std::string text = json::dump_pretty(value) + "\n";
  if (!path.has_parent_path()) {
    return fail(
        AppError::config(fmt::format("Pi models path has no parent directory: {}", path.string())));
  }
  TRY_VOID(create_tool_dir(path.parent_path()));
  std::string current(kMissingFingerprint);
  if (file_exists(path)) {
    current = core::fs::sha256_hex(TRY(core::read_file_capped(path, kModelsKind)));
  }
  if (current != expected) {
    return fail(AppError::conflict(
        fmt::format("Pi models.json changed outside Tallowby: {}", path.string())));
  }
  return core::fs::write_file_atomic(path, text, owner_only_new_file());
}

Result<json::Value> pi_current_state() { return read_providers(); }

Result<bool> pi_has_provider(std::string_view key) {
  return TRY(read_providers()).contains(std::string(key));
}

Result<std::optional<json::Value>> pi_get_provider(std::string_view key) {
  const json::Value providers = TRY(read_providers());
  if (const json::Value* entry = json::find_member(providers, key)) {
    return std::optional<json::Value>(*entry);
  }
  return std::optional<json::Value>();
}

Result<bool> pi_add_provider(std::string_view key, const json::Value& entry) {
  TRY_VOID(validate_pi_provider_entry(key, entry));
  bool added = false;
  TRY_VOID(edit_models([&](json::Value& providers) -> Result<bool> {
    if (const json::Value* current = json::find_member(providers, key)) {
      if (json::equal(*current, entry)) {
        return false;
      }
      return fail(AppError::invalid_input(
          fmt::format("Pi provider key '{}' already exists in models.json", key)));
    }
    providers[std::string(key)] = entry;
    added = true;
    return true;
  }));
  return added;
}

Status pi_update_provider(std::string_view key, const json::Value& expected,
                          const json::Value& entry) {
  TRY_VOID(validate_pi_provider_entry(key, entry));
  return edit_models([&](json::Value& providers) -> Result<bool> {
    const json::Value* current = json::find_member(providers, key);
    if (current == nullptr) {
      return fail(AppError::conflict(
          fmt::format("Pi provider '{}' is no longer present in models.json", key)));
    }
    if (!json::equal(*current, expected)) {
      return fail(changed_outside(key));
    }
    if (json::equal(*current, entry)) {
      return false;
    }
    providers[std::string(key)] = entry;
    return true;
  });
}

Result<std::optional<json::Value>> pi_replace_provider(std::string_view key,
                                                       const json::Value& entry) {
  TRY_VOID(validate_pi_provider_entry(key, entry));
  std::optional<json::Value> previous;
  TRY_VOID(edit_models([&](json::Value& providers) -> Result<bool> {
    if (const json::Value* current = json::find_member(providers, key)) {
      previous = *current;
      if (json::equal(*current, entry)) {
        return false;
      }
    }
    providers[std::string(key)] = entry;
    return true;
  }));
  return previous;
}

Result<std::optional<json::Value>> pi_remove_provider(std::string_view key,
                                                      const std::optional<json::Value>& expected) {
  std::optional<json::Value> removed;
  TRY_VOID(edit_models([&](json::Value& providers) -> Result<bool> {
    const json::Value* current = json::find_member(providers, key);
    if (current == nullptr) {
      return false;
    }
    if (expected && !json::equal(*current, *expected)) {
      return fail(changed_outside(key));
    }
    removed = *current;
    providers = remove_member(providers, key);
    return true;
  }));
  return removed;
}

Result<bool> pi_delete_provider(std::string_view key, const std::optional<json::Value>& expected) {
  return TRY(pi_remove_provider(key, expected)).has_value();
}

Status pi_restore_provider(std::string_view key, const json::Value& entry) {
  return edit_models([&](json::Value& providers) -> Result<bool> {
    if (const json::Value* current = json::find_member(providers, key)) {
      if (json::equal(*current, entry)) {
        return false;
      }
      return fail(AppError::conflict(fmt::format(
          "cannot restore Pi provider '{}' because another value now owns the key", key)));
    }
    providers[std::string(key)] = entry;
    return true;
  });
}

// ---- values ----------------------------------------------------------------------------------

std::string resolve_pi_config_value(std::string_view text) {
  if (!text.empty() && text.front() == '!') {
    return {};
  }
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == text.size()) {
      out += '$';
      break;
    }
    const char next = text[i + 1];
    if (next == '$' || next == '!') {
      out += next;
      i += 2;
      continue;
    }
    std::string name;
    if (next == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      const std::string_view inner = text.substr(i + 2, close - i - 2);
      if (!valid_name(inner)) {
        out += text.substr(i, close - i + 1);
        i = close + 1;
        continue;
      }
      name = inner;
      i = close + 1;
    } else if (is_name_start(next)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) {
        ++end;
      }
      name = text.substr(i + 1, end - i - 1);
      i = end;
    } else {
      out += '$';
      ++i;
      continue;
    }
    auto value = env_value(name);
    if (!value) {
      return {};
    }
    out += *value;
  }
  return out;
}

}  // namespace tallowby::tools::pi
