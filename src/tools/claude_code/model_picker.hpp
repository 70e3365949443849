#pragma once
// A Claude provider's model choices per family (opus, fable, sonnet, haiku), read from its
// `env`, and the `modelPicker` object the terminal launcher writes into the temporary settings
// of a provider's Claude Code terminal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::tools::claude_code {

inline constexpr std::size_t kClaudeFamilyCount = 4;

struct ClaudeFamily {
  std::string_view word;   // "opus"
  std::string_view label;  // "Opus"
  std::string_view model_key;
  std::string_view name_key;
  std::string_view description_key;
};
// In index order: opus, fable, sonnet, haiku.
const ClaudeFamily& claude_family(std::size_t index);

struct ClaudeFamilyModelEntry {
  std::string display;
  std::string model;
  std::size_t family = 0;
  friend bool operator==(const ClaudeFamilyModelEntry&, const ClaudeFamilyModelEntry&) = default;
};

// `display` is the family's name key when set, else the model without a trailing "[1m]".
ClaudeFamilyModelEntry claude_family_model_entry(const json::Value& env, std::size_t family,
                                                 std::string model);
// The entry for the family's model key in `env`; none when it is absent or blank.
std::optional<ClaudeFamilyModelEntry> claude_family_env_entry(const json::Value& env,
                                                              std::size_t family);
std::string claude_model_option_description(const ClaudeFamilyModelEntry& entry,
                                            const json::Value& env, std::string_view provider_name);
// {"model": family word, "label": "Label · display", "description": ...}
json::Value claude_model_picker_option(const ClaudeFamilyModelEntry& entry, const json::Value& env,
                                       std::string_view provider_name);
// {"replaceBuiltInOptions": any option?, "options": [...]} in family order.
json::Value build_claude_model_picker(const json::Value& env, std::string_view provider_name);

}  // namespace tallowby::tools::claude_code
