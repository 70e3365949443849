#pragma once
// The provider editor for Gemini CLI: a provider is shown as a whole settingsConfig (`env`, the
// variables of `.env`; `config`, the content of settings.json), of which only the provider-owned
// variables, `security.auth.selectedType` and `model.name` belong to the provider. The view
// projects the live files as they would be with this provider; the merge gives what is stored
// and the changes to the user's own settings that `gemini_editor_save_live` applies.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/live_patch.hpp"

namespace tallowby::services::provider {

// The value at `key_path` of settings.json without the provider-owned paths below it; none when
// nothing else is left.
std::optional<json::Value> gemini_strip_owned(const live::KeyPath& key_path,
                                              const json::Value& value);
// The whole document without the provider-owned paths (an empty object when nothing is left).
json::Value gemini_shared_settings(const json::Value& document);
// Appends a change per differing leaf: objects on both sides are compared member by member.
void diff_json_objects(const live::KeyPath& prefix, const json::Value& base,
                       const json::Value& edited, std::vector<live::JsonEditChange>& out);
// Copies of the settingsConfig's `env` / `config` objects ({} when missing or not objects).
json::Value gemini_env_object(const json::Value& settings_config);
json::Value gemini_config_object(const json::Value& settings_config);
// The change of one user variable between the two env objects (text values only).
std::optional<live::EnvEditChange> gemini_env_change(const json::Value& base,
                                                     const json::Value& edited,
                                                     const std::string& name);

using EditorDifferences = std::vector<std::pair<live::KeyPath, json::Value>>;

// `home`: the user's home (Gemini CLI's folder below it or its override).
Result<std::pair<EditorDifferences, json::Value>> gemini_editor_view(
    const std::filesystem::path& home, const json::Value& settings_config,
    std::string_view category);

struct GeminiEditorMerge {
  live::EditorChangeSet changes;  // .env and settings.json changes, with the policy
  json::Value merged;             // the settingsConfig to store
};

// "provider.gemini.editor.invalid_shape" when the edited or the base configuration (in that
// order) fails the shape check.
Result<GeminiEditorMerge> merge_gemini_editor_settings(const json::Value* stored,
                                                       const json::Value& edited,
                                                       const json::Value& base,
                                                       live::ConflictPolicy on_conflict);

}  // namespace tallowby::services::provider
