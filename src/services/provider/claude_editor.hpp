#pragma once
// The provider editor for Claude Code: the merge of an edited settingsConfig (what is stored for
// the provider, and the changes to the user's own settings that the Claude writer applies to
// settings.json with the conflict check), and the view of the live settings as they would be
// with this provider written. Nothing here writes a file.

#include <filesystem>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/live_patch.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::services::provider {

struct ClaudeEditorMerge {
  std::vector<live::JsonEditChange> changes;  // the user's own settings
  json::Value merged;                         // the settingsConfig to store
};

// `stored`: the provider's stored settingsConfig (none for a new one); `edited`: what the user
// saved; `base`: what the editor showed. "provider.claude.editor.invalid_shape" when the edited
// or the base configuration (in that order) is not an object or its env is not an object.
Result<ClaudeEditorMerge> merge_claude_editor_settings(const json::Value* stored,
                                                       const json::Value& edited,
                                                       const json::Value& base);

struct ClaudeEditorLive {
  json::Value live;       // settings.json as it is
  json::Value projected;  // with the current provider's part replaced by this provider's
};

// Reads settings.json at `path`; `current` is the current provider's settingsConfig when known.
Result<ClaudeEditorLive> claude_editor_live_settings(const std::filesystem::path& path,
                                                     const json::Value* current,
                                                     const json::Value& settings_config);

using EditorDifferences = std::vector<std::pair<live::KeyPath, json::Value>>;

// The user's own settings the provider holds differently from the projected live file, and the
// projected live settings as the view.
Result<std::pair<EditorDifferences, json::Value>> claude_editor_view(
    const std::filesystem::path& path, const json::Value* current,
    const json::Value& settings_config);
// The same for the live file of `deps.home`, over the card that file holds: the card on Claude
// Code's proxy route in routing mode, else its current card.
Result<std::pair<EditorDifferences, json::Value>> claude_editor_view(
    const tools::WriterDeps& deps, const json::Value& settings_config);

}  // namespace tallowby::services::provider
