#pragma once
// A Grok Build card's model projected into the live `config.toml`: the model the card selects
// (with the validation behind the `provider.grokbuild` messages), the projection that writes it
// and prunes the program's earlier tables while keeping the user's own tables, comments and
// layout, and the live edit the journaled write runs. The switch entry points that add the Grok
// CLI login of an official card are wired by the direct-provider writer on top of these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "live/engine.hpp"
#include "live/live_error.hpp"
#include "live/live_patch.hpp"
#include "models/provider.hpp"

namespace tallowby::tools::grok {

struct GrokLiveSettings {
  std::string name;   // the key of the selected `[model.<name>]` table
  toml::Table table;  // a standalone copy of it
};

struct GrokProjection {
  std::optional<GrokLiveSettings> settings;  // none: official card
  std::vector<std::string> owned_names;
  std::optional<std::string> owned_api_key;
};

// The placeholder key a proxy takeover writes; tables carrying it are the program's.
inline constexpr std::string_view kProxyManagedKey = "PROXY_MANAGED";

bool is_official_card(const models::Provider& provider);

Result<std::optional<GrokLiveSettings>> grok_live_settings(const json::Value& settings_config,
                                                           bool official);
toml::Table grok_copy_model_table(const toml::Table& source);
std::string grok_single_model_text(std::string_view name, const toml::Table& table);
// {"table": name, "toml": single-model text}; none for an official card.
std::optional<json::Value> grok_live_settings_json(const std::optional<GrokLiveSettings>& s);
// The root table `key` (standard or inline); created as an empty table when asked; Shape "表"
// when the key holds anything else.
live::LiveResult<toml::Table*> grok_ensure_table(toml::Document& doc, std::string_view path,
                                                 std::string_view key, bool create);
live::LiveResult<void> project_grok_settings(const GrokProjection& projection,
                                             std::string_view path, toml::Document& doc);
// The model a stored configuration names (the selected one, else `models.default`).
std::optional<std::string> grok_config_model_name(const json::Value& settings_config);

// The projection of a switch from `previous` (whose model the file holds) to `provider`.
Result<GrokProjection> grok_projection_for_switch(const models::Provider* previous,
                                                  const models::Provider& provider);

// One change of the provider editor to the live file.
struct GrokEditorChange {
  live::KeyPath path;                // one key for a root value, two for a root table's member
  std::optional<std::string> base;   // the entry as the editor showed it
  std::optional<toml::Item> edited;  // none: removed
};

struct GrokEditorChanges {
  std::vector<GrokEditorChange> changes;
  live::ConflictPolicy policy = live::ConflictPolicy::Refuse;
};

// The live edit of config.toml: the editor's changes when there are any, then the projection
// when there is one (it wins over an edit of the same key). A file the edit creates with an
// `api_key` is private (0600); an existing file keeps its mode.
live::LiveEdit grok_config_live_edit(const std::filesystem::path& toml_path,
                                     std::optional<GrokProjection> projection,
                                     std::optional<GrokEditorChanges> changes = std::nullopt);

}  // namespace tallowby::tools::grok
