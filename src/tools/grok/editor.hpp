#pragma once
// The provider editor's Grok Build support: the view shows the whole live config.toml as it
// would be once the card is applied, with the card's stored entries that differ from it; the
// merge turns an edit into a change list for the live file (checked against the file under the
// user's conflict choice) and the card's new stored text.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "database/database.hpp"
#include "live/live_error.hpp"
#include "live/live_patch.hpp"
#include "tools/grok/projection.hpp"

namespace tallowby::tools::grok {

// One (path, minimal TOML text) per root value and per member of a root table, skipping the
// `model` members named in `exclude` and `models.default`.
std::vector<std::pair<live::KeyPath, std::string>> flatten_grok_entries(
    const toml::Document& doc, const std::vector<std::string>& exclude);

// Applies the editor's changes to the live document: a change whose entry the file no longer
// holds as shown is a conflict, handled by the policy ("refuse" fails with EditConflict).
live::LiveResult<void> apply_grok_editor_changes(const GrokEditorChanges& changes,
                                                 std::string_view path, toml::Document& doc);

std::vector<std::pair<live::KeyPath, std::string>> grok_stored_entries_differing(
    std::string_view stored_text, const toml::Document& live_doc,
    const std::optional<std::string>& stored_name, const std::optional<std::string>& selected_name);

// (differing entries, view settingsConfig).
Result<std::pair<std::vector<std::pair<live::KeyPath, std::string>>, json::Value>> grok_editor_view(
    const database::Database& db, const std::filesystem::path& toml_path,
    const json::Value& settings_config, std::string_view category);

// (change list, merged settingsConfig).
Result<std::pair<GrokEditorChanges, json::Value>> grok_editor_merge(
    const std::optional<json::Value>& stored, const json::Value& edited, const json::Value& base,
    bool official, live::ConflictPolicy policy);

}  // namespace tallowby::tools::grok
