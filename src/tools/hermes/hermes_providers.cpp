#include "tools/hermes/hermes_providers.hpp"

#include <yaml-cpp/yaml.h>

#include <vector>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/yaml_text.hpp"
#include "models/list_filters.hpp"
#include "models/record.hpp"
#include "tools/hermes/hermes_config.hpp"

namespace tallowby::tools::hermes {

namespace fs = std::filesystem;

namespace {

std::string_view hermes_providers_trim(std::string_view s) { return core::trim_white_space(s); }

std::optional<std::string> string_of(const YAML::Node& node) {
  if (node && node.IsScalar() && node.Tag() != "?") {
    return node.Scalar();
  }
  if (node && node.IsScalar()) {
    // A plain scalar: only text that the core schema reads as a string counts.
    if (yaml_text::classify_plain(node.Scalar()) == yaml_text::PlainType::String) {
      return node.Scalar();
    }
  }
  return std::nullopt;
}

YAML::Node child(const YAML::Node& map, std::string_view key) {
  if (!map || !map.IsMap()) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  for (const auto& kv : map) {
    if (string_of(kv.first) == key) {
      return kv.second;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

std::optional<std::string> nonblank_trimmed(const json::Value& v) {
  if (!v.is_string()) {
    return std::nullopt;
  }
  std::string_view t = hermes_providers_trim(v.get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

// Sets `key` in a YAML mapping, keeping an existing key's place.
void set_in_map(YAML::Node& map, std::string_view key, const YAML::Node& value) {
  for (auto kv : map) {
    if (string_of(kv.first) == key) {
      kv.second = value;
      return;
    }
  }
  map[std::string(key)] = value;
}

void remove_from_map(YAML::Node& map, std::string_view key) {
  YAML::Node copy(YAML::NodeType::Map);
  for (const auto& kv : map) {
    if (string_of(kv.first) != key) {
      copy.force_insert(kv.first, kv.second);
    }
  }
  map = copy;
}

// A scalar that reads back as a string whatever its text.
YAML::Node text_node(const std::string& text) {
  YAML::Node node(text);
  node.SetTag("!");
  return node;
}

YAML::Node mapping_copy(const YAML::Node& node) {
  return node && node.IsMap() ? YAML::Clone(node) : YAML::Node(YAML::NodeType::Map);
}

}  // namespace

// ---- providers ------------------------------------------------------------------------------

void normalize_hermes_provider_keys(json::Value& entry) {
  if (!entry.is_object()) {
    return;
  }
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"baseUrl", "base_url"},
      {"apiKey", "api_key"},
      {"apiMode", "api_mode"},
      {"maxTokens", "max_tokens"},
      {"contextLength", "context_length"}};
  for (auto [camel, snake] : kPairs) {
    auto it = entry.find(camel);
    if (it == entry.end()) {
      continue;
    }
    json::Value value = std::move(*it);
    entry.erase(camel);
    if (!entry.contains(snake)) {
      entry[snake] = std::move(value);
    }
  }
  for (const char* key : {"api", "_tallowby_source", "provider_key"}) {
    entry.erase(key);
  }
}

void hermes_models_map_to_list(json::Value& entry) {
  if (!entry.is_object()) {
    return;
  }
  auto it = entry.find("models");
  if (it == entry.end() || !it->is_object()) {
    return;
  }
  json::Value list = json::Value::array();
  for (auto& [id, settings] : it->items()) {
    json::Value model;
    if (settings.is_null()) {
      model = json::Value::object();
    } else if (settings.is_object()) {
      model = settings;
    } else {
      TLOG_WARN(kLogTarget, "Unexpected Hermes model entry for '{}': {}, skipping", id,
                json::dump_compact(settings));
      continue;
    }
    model["id"] = id;
    list.push_back(std::move(model));
  }
  *it = std::move(list);
}

Result<json::Value> read_hermes_providers() {
  YAML::Node config = TRY(read_hermes_config_yaml());
  json::Value map = json::Value::object();
  YAML::Node custom = child(config, "custom_providers");
  if (custom && custom.IsSequence()) {
    for (const auto& item : custom) {
      auto name = string_of(child(item, "name"));
      if (!name) {
        continue;
      }
      auto entry = yaml_text::yaml_to_json_value(item);
      if (!entry) {
        TLOG_WARN(kLogTarget, "Failed to convert Hermes provider '{}' to JSON: {}", *name,
                  entry.error().display());
        continue;
      }
      normalize_hermes_provider_keys(*entry);
      hermes_models_map_to_list(*entry);
      (*entry)[kSourceKey] = "custom_providers";
      map[*name] = std::move(*entry);
    }
  }
  YAML::Node dict = child(config, "providers");
  if (dict && dict.IsMap()) {
    for (const auto& kv : dict) {
      auto raw_key = string_of(kv.first);
      std::string key(raw_key ? hermes_providers_trim(*raw_key) : std::string_view());
      if (key.empty()) {
        continue;
      }
      if (!kv.second.IsMap()) {
        TLOG_DEBUG(kLogTarget, "Skipping Hermes providers['{}']: not a mapping", key);
        continue;
      }
      auto entry = yaml_text::yaml_to_json_value(kv.second);
      if (!entry) {
        TLOG_WARN(kLogTarget, "Failed to normalize Hermes providers['{}']: {}", key,
                  entry.error().display());
        continue;
      }
      std::string display = nonblank_trimmed(entry->value("name", json::Value())).value_or(key);
      (*entry)["name"] = display;
      (*entry)["provider_key"] = key;
      (*entry)[kSourceKey] = "providers_dict";
      if (map.contains(display)) {
        continue;
      }
      hermes_models_map_to_list(*entry);
      map[display] = std::move(*entry);
    }
  }
  return map;
}

Result<std::optional<json::Value>> get_hermes_provider(std::string_view name) {
  json::Value map = TRY(read_hermes_providers());
  auto it = map.find(std::string(name));
  if (it == map.end()) {
    return std::optional<json::Value>();
  }
  return std::optional<json::Value>(*it);
}

Status ensure_hermes_provider_editable(const YAML::Node& config, std::string_view name,
                                       std::string_view action) {
  YAML::Node custom = child(config, "custom_providers");
  if (custom && custom.IsSequence()) {
    for (const auto& item : custom) {
      if (string_of(child(item, "name")) == name) {
        return {};
      }
    }
  }
  YAML::Node dict = child(config, "providers");
  if (dict && dict.IsMap()) {
    for (const auto& kv : dict) {
      if (!kv.second.IsMap()) {
        continue;
      }
      if (string_of(kv.first) == name || string_of(child(kv.second, "name")) == name) {
        return fail(AppError::config(fmt::format(
            "Provider '{}' is managed by Hermes' 'providers:' dict — {} via Hermes Web UI", name,
            action)));
      }
    }
  }
  return {};
}

Status write_hermes_custom_provider(std::string_view id, const json::Value& settings) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::HermesConfig));
  YAML::Node config = TRY(read_hermes_config_yaml());
  TRY_VOID(ensure_hermes_provider_editable(config, id, "edit"));
  YAML::Node custom = child(config, "custom_providers");
  json::Value entry = settings;
  normalize_hermes_provider_keys(entry);
  std::optional<std::string> default_model;
  if (entry.is_object()) {
    if (auto models = entry.find("models"); models != entry.end() && models->is_array()) {
      json::Value mapping = json::Value::object();
      for (auto element : *models) {
        if (!element.is_object()) {
          continue;
        }
        json::Value model_id = element.contains("id") ? element["id"] : json::Value();
        element.erase("id");
        if (model_id.is_string()) {
          std::string_view trimmed = core::trim_white_space(model_id.get_ref<const std::string&>());
          if (!trimmed.empty()) {
            mapping[std::string(trimmed)] = std::move(element);
          }
        }
      }
      entry["models"] = std::move(mapping);
    }
    if (auto models = entry.find("models");
        models != entry.end() && models->is_object() && !models->empty()) {
      default_model = models->begin().key();
    }
  }
  auto converted = yaml_text::json_to_yaml_value(entry);
  if (!converted) {
    return fail(std::move(converted.error()));
  }
  YAML::Node value = *converted;
  if (value.IsMap()) {
    value["name"] = std::string(id);
    if (default_model) {
      value["model"] = *default_model;
    } else {
      value.remove("model");
    }
  }
  YAML::Node list(YAML::NodeType::Sequence);
  bool replaced = false;
  if (custom && custom.IsSequence()) {
    for (const auto& item : custom) {
      if (!replaced && string_of(child(item, "name")) == id) {
        replaced = true;
        if (value.IsMap() && item.IsMap()) {
          for (const auto& pair : item) {
            // `model` follows the card's models and is never carried over from the old entry.
            if (pair.first.IsScalar() && pair.first.Scalar() != "model" &&
                !value[pair.first.Scalar()].IsDefined()) {
              value[pair.first.Scalar()] = pair.second;
            }
          }
        }
        list.push_back(value);
      } else {
        list.push_back(item);
      }
    }
  }
  if (!replaced) {
    list.push_back(value);
  }
  TRY(write_hermes_config_section("custom_providers", list));
  return {};
}

Result<std::optional<std::string>> remove_hermes_provider(std::string_view name) {
  auto entry = TRY(get_hermes_provider(name));
  std::optional<std::string> title_model =
      entry ? provider_title_generation_model(*entry) : std::nullopt;
  std::optional<std::string> backup;
  {
    auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::HermesConfig));
    YAML::Node config = TRY(read_hermes_config_yaml());
    TRY_VOID(ensure_hermes_provider_editable(config, name, "remove"));
    YAML::Node custom = child(config, "custom_providers");
    std::vector<YAML::Node> entries;
    if (custom && custom.IsSequence()) {
      for (const auto& item : custom) {
        entries.push_back(item);
      }
    }
    const std::size_t before = entries.size();
    models::remove_yaml_entries_named(entries, name);
    if (entries.size() == before) {
      return std::optional<std::string>();
    }
    YAML::Node kept(YAML::NodeType::Sequence);
    for (const YAML::Node& item : entries) {
      kept.push_back(item);
    }
    backup = TRY(write_hermes_config_section("custom_providers", kept));
  }
  if (title_model) {
    auto model = TRY(read_hermes_model_config());
    std::optional<std::string> current_title;
    if (model && model->provider) {
      auto current = TRY(get_hermes_provider(*model->provider));
      if (current) {
        current_title = provider_title_generation_model(*current);
      }
    }
    if (auto synced = sync_hermes_title_generation_model(current_title, title_model); !synced) {
      TLOG_WARN(kLogTarget, "Failed to release Hermes auxiliary.title_generation.model: {}",
                synced.error().display());
    }
  }
  return backup;
}

// ---- model defaults and title generation -----------------------------------------------------

Result<std::optional<models::HermesModelConfig>> read_hermes_model_config() {
  YAML::Node config = TRY(read_hermes_config_yaml());
  YAML::Node model = child(config, "model");
  if (!model) {
    return std::optional<models::HermesModelConfig>();
  }
  json::Value value = TRY(yaml_text::yaml_to_json_value(model));
  auto record = models::from_value<models::HermesModelConfig>(value);
  if (!record) {
    return fail(AppError::config(
        fmt::format("Failed to parse Hermes model config: {}", record.error().display())));
  }
  return std::optional<models::HermesModelConfig>(std::move(*record));
}

Result<std::optional<std::string>> write_hermes_model_config(
    const models::HermesModelConfig& config) {
  YAML::Node node = TRY(yaml_text::json_to_yaml_value(models::to_value(config)));
  return write_hermes_config_section_locked("model", node);
}

std::optional<std::string> provider_title_generation_model(const json::Value& entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  return nonblank_trimmed(entry.value("title_generation_model", json::Value()));
}

Result<std::optional<std::string>> apply_hermes_switch_model(std::string_view provider_id,
                                                             const json::Value& settings) {
  std::optional<std::string> first_model;
  if (settings.is_object()) {
    auto models = settings.find("models");
    if (models != settings.end() && models->is_array() && !models->empty() &&
        models->front().is_object()) {
      first_model = nonblank_trimmed(models->front().value("id", json::Value()));
    }
  }
  models::HermesModelConfig record =
      TRY(read_hermes_model_config()).value_or(models::HermesModelConfig{});
  if (first_model) {
    record.default_model = first_model;
  }
  record.provider = std::string(provider_id);
  auto backup = TRY(write_hermes_model_config(record));
  if (auto synced = sync_hermes_title_generation_model(provider_title_generation_model(settings),
                                                       std::nullopt);
      !synced) {
    TLOG_WARN(kLogTarget, "Failed to sync Hermes auxiliary.title_generation.model: {}",
              synced.error().display());
  }
  return backup;
}

Result<bool> is_managed_title_model(const std::optional<std::string>& previous,
                                    std::string_view current) {
  if (previous && *previous == current) {
    return true;
  }
  json::Value providers = TRY(read_hermes_providers());
  for (const auto& [name, entry] : providers.items()) {
    if (provider_title_generation_model(entry) == current) {
      return true;
    }
  }
  return false;
}

Status sync_hermes_title_generation_model(const std::optional<std::string>& next,
                                          const std::optional<std::string>& previous) {
  YAML::Node config = TRY(read_hermes_config_yaml());
  YAML::Node auxiliary = mapping_copy(child(config, "auxiliary"));
  YAML::Node title = mapping_copy(child(auxiliary, "title_generation"));
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    auto s = string_of(child(title, key));
    if (!s || hermes_providers_trim(*s).empty()) {
      return std::nullopt;
    }
    return std::string(hermes_providers_trim(*s));
  };
  if (auto provider = text_of("provider"); provider && *provider != "auto") {
    return {};
  }
  if (text_of("base_url")) {
    return {};
  }
  auto current = text_of("model");
  if (current && next && *current == *next) {
    return {};
  }
  if (current) {
    if (!TRY(is_managed_title_model(previous, *current))) {
      return {};
    }
    if (next) {
      set_in_map(title, "model", text_node(*next));
    } else {
      remove_from_map(title, "model");
    }
  } else if (next) {
    set_in_map(title, "model", text_node(*next));
  } else {
    return {};
  }
  if (title.size() > 0) {
    set_in_map(auxiliary, "title_generation", title);
  } else {
    remove_from_map(auxiliary, "title_generation");
  }
  TRY(write_hermes_config_section_locked("auxiliary", auxiliary));
  return {};
}

// ---- memory ---------------------------------------------------------------------------------

namespace {

fs::path memory_path(models::MemoryKind kind) {
  return get_hermes_memories_dir() / std::string(models::memory_file_name(kind));
}

std::optional<std::uint64_t> non_negative_int(const YAML::Node& node) {
  if (!node || !node.IsScalar()) {
    return std::nullopt;
  }
  auto value = yaml_text::yaml_to_json_value(node);
  if (!value || !value->is_number_integer() || (value->is_number_integer() && *value < 0)) {
    return std::nullopt;
  }
  return value->get<std::uint64_t>();
}

std::optional<bool> boolean(const YAML::Node& node) {
  if (!node || !node.IsScalar()) {
    return std::nullopt;
  }
  auto value = yaml_text::yaml_to_json_value(node);
  if (!value || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

}  // namespace

Result<std::string> read_hermes_memory(models::MemoryKind kind) {
  fs::path path = memory_path(kind);
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::string();
    }
    return fail(AppError::io(path.string(), bytes.error()));
  }
  return std::move(*bytes);
}

Status write_hermes_memory(models::MemoryKind kind, std::string_view content) {
  return core::fs::write_file_atomic(memory_path(kind), content);
}

Result<HermesMemoryLimits> read_hermes_memory_settings() {
  YAML::Node config = TRY(read_hermes_config_yaml());
  HermesMemoryLimits limits;
  YAML::Node memory = child(config, "memory");
  if (!memory || !memory.IsMap()) {
    return limits;
  }
  limits.memory = non_negative_int(child(memory, "memory_char_limit")).value_or(limits.memory);
  limits.user = non_negative_int(child(memory, "user_char_limit")).value_or(limits.user);
  limits.memory_enabled = boolean(child(memory, "memory_enabled")).value_or(true);
  limits.user_enabled = boolean(child(memory, "user_profile_enabled")).value_or(true);
  return limits;
}

Result<std::optional<std::string>> write_hermes_memory_enabled(models::MemoryKind kind,
                                                               bool enabled) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::HermesConfig));
  YAML::Node config = TRY(read_hermes_config_yaml());
  YAML::Node memory = mapping_copy(child(config, "memory"));
  set_in_map(memory, models::memory_enabled_key(kind), YAML::Node(enabled));
  return write_hermes_config_section("memory", memory);
}

}  // namespace tallowby::tools::hermes
