#pragma once
// The Codex provider editor's save: the whole config.toml the user edited is split into the
// card's own settings and the edits of everything else, which go to the live config.toml as a
// three-way edit set.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "live/toml_edit_set.hpp"
#include "models/provider.hpp"

namespace tallowby::database {
class Database;
}
namespace tallowby::tools::codex {
struct CodexSwitchEnv;
struct CodexAccountOps;
}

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

// The card the live files hold before a switch, for the planner: none while Codex is attached
// to the proxy under a takeover contract (the proxy's settings are not a card's), else the
// current Codex card. A mode state that cannot be read counts as direct.
Result<std::optional<models::Provider>> codex_current_selection(
    const database::Database& db, const std::filesystem::path& app_dir);

// What the Codex editor shows for a card: the whole config.toml as Codex would read it right
// after switching from `previous` to the card (its key left out), the login an official card
// would bring back, and the entries of the card's own text that never reach the live file.
struct CodexEditorView {
  json::Value settings;
  std::vector<std::pair<live::KeyPath, json::Value>> inactive;  // value: the entry as TOML text
};
Result<CodexEditorView> codex_editor_view(const tools::codex::CodexSwitchEnv& env,
                                          const tools::codex::CodexAccountOps& accounts,
                                          const models::Provider* previous,
                                          const json::Value& settings,
                                          const std::optional<std::string>& category,
                                          const models::ProviderMeta* meta);

}  // namespace tallowby::services::provider
