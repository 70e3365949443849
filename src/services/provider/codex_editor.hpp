#pragma once
// The Codex provider editor's save: the whole config.toml the user edited is split into the
// card's own settings and the edits of everything else, which go to the live config.toml as a
// three-way edit set.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "live/toml_edit_set.hpp"

namespace tallowby::services::provider {

// Put into a copy of a keyless card so that its projection can be computed; never shown,
// written or saved.
inline constexpr std::string_view kCodexEditorPlaceholderKey = "swfffkip-vfdqjl-iodftww-ejh";

// The label names the text that failed: "edited", "base", "stored" or "origin".
Result<toml::Document> parse_codex_editor_toml(std::string_view text, std::string_view label);
std::optional<std::string> toml_model_provider(const toml::Document& doc);
// A copy with auth.OPENAI_API_KEY set to the placeholder; none when the settings are not an
// object or their "auth" is not one.
std::optional<json::Value> with_pending_editor_key(const json::Value& settings);
// The entries that belong to the live file, not to a card.
std::vector<live::TomlEntry> codex_config_extras(const toml::Document& doc,
                                                 const std::vector<std::string>& skip_ids);

// What the card was before the edit: its config document, or the live file's global values.
using CodexEditorOrigin = std::variant<toml::Document, std::vector<live::TomlEntry>>;

// The origin of a stored card or of a new card's draft: its config text ("origin" in errors).
Result<CodexEditorOrigin> codex_editor_origin_from_card(const json::Value& settings);
// The origin of a new card without a draft: the live file's optional keys, less those the
// current selection wrote itself (`own_fields`, key and value as written).
CodexEditorOrigin codex_editor_origin_from_live(
    const toml::Document& live, const std::vector<std::pair<std::string, toml::Value>>& own_fields);

struct CodexEditorSave {
  live::TomlLiveEditSet live_edits;
  json::Value settings;  // the card's new settingsConfig
};

struct CodexEditorMergeInput {
  const json::Value* stored = nullptr;  // the stored card's settingsConfig, if any
  const json::Value& edited;
  const json::Value& base;
  const CodexEditorOrigin& origin;
  bool official = false;       // official card or on the official login
  bool managed_login = false;  // GitHub Copilot or xAI sign-in
  live::ConflictPolicy policy = live::ConflictPolicy::Refuse;
};

Result<CodexEditorSave> merge_codex_editor_save(const CodexEditorMergeInput& input);

}  // namespace tallowby::services::provider
