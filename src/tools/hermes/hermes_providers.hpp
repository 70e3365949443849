#pragma once
// Hermes' providers: the `custom_providers` list the program manages and the `providers`
// mapping of Hermes' own web interface, read into one map of JSON entries by display name;
// the removal of one of the program's entries; the `model` section and the title-generation
// model that follows the current provider; the memory files and their switches.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/hermes_config.hpp"

namespace YAML {
class Node;
}

namespace tallowby::tools::hermes {

inline constexpr std::string_view kSourceKey = "_tallowby_source";

// ---- providers ------------------------------------------------------------------------------

// Display name -> entry, `custom_providers` first, then the `providers` names not yet seen.
Result<json::Value> read_hermes_providers();
Result<std::optional<json::Value>> get_hermes_provider(std::string_view name);

// camelCase endpoint keys become snake_case (the snake_case value wins), and `api` and the
// program's own keys are dropped.
void normalize_hermes_provider_keys(json::Value& entry);
// A `models` mapping (id -> settings) becomes a list of objects carrying their `id`.
void hermes_models_map_to_list(json::Value& entry);
// Config "Provider '{}' is managed by Hermes' 'providers:' dict — {} via Hermes Web UI" when
// the name belongs to the web interface's mapping and not to `custom_providers`.
Status ensure_hermes_provider_editable(const YAML::Node& config, std::string_view name,
                                       std::string_view action);
// Writes a card as the `custom_providers` entry named `id` under the Hermes configuration lock:
// keys in Hermes' snake_case, a `models` list keyed by trimmed id (the first is `model`), keys
// added to an existing entry by hand kept after the new ones, the entry's place kept. Refuses
// a name of the web interface's `providers` mapping.
Status write_hermes_custom_provider(std::string_view id, const json::Value& settings);
// Removes every `custom_providers` item of that name and releases its title model.
Result<std::optional<std::string>> remove_hermes_provider(std::string_view name);

// ---- model defaults and title generation -----------------------------------------------------

Result<std::optional<models::HermesModelConfig>> read_hermes_model_config();
Result<std::optional<std::string>> write_hermes_model_config(
    const models::HermesModelConfig& config);
// Points `model` at the provider and its first model, then moves the title model along.
Result<std::optional<std::string>> apply_hermes_switch_model(std::string_view provider_id,
                                                             const json::Value& settings);
std::optional<std::string> provider_title_generation_model(const json::Value& entry);
Status sync_hermes_title_generation_model(const std::optional<std::string>& next,
                                          const std::optional<std::string>& previous);
Result<bool> is_managed_title_model(const std::optional<std::string>& previous,
                                    std::string_view current);

// ---- memory ---------------------------------------------------------------------------------

struct HermesMemoryLimits {
  std::uint64_t memory = 2200;
  std::uint64_t user = 1375;
  bool memory_enabled = true;
  bool user_enabled = true;
  friend bool operator==(const HermesMemoryLimits&, const HermesMemoryLimits&) = default;
};

Result<std::string> read_hermes_memory(models::MemoryKind kind);
Status write_hermes_memory(models::MemoryKind kind, std::string_view content);
Result<HermesMemoryLimits> read_hermes_memory_settings();
Result<std::optional<std::string>> write_hermes_memory_enabled(models::MemoryKind kind,
                                                               bool enabled);

}  // namespace tallowby::tools::hermes
