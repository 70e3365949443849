#pragma once
// Universal providers: one endpoint and key entered once and projected into a card of Claude
// Code, Codex and Gemini CLI under fixed ids. Storing a universal provider touches no card;
// a sync saves the projected cards (keeping what the user changed on them) and rewrites a tool's
// files when its projected card is current; deleting removes the record and its cards. Called by
// the universal-provider commands on blocking workers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/universal_provider.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// ---- Projections (pure) ------------------------------------------------------------------------

// "universal-claude-{id}", "universal-codex-{id}", "universal-gemini-{id}".
std::string universal_card_id(models::AppType app, std::string_view universal_id);

// The projected card of each tool; none when the universal provider is not enabled for it.
std::optional<models::Provider> to_claude_provider(const models::UniversalProvider& universal);
std::optional<models::Provider> to_codex_provider(const models::UniversalProvider& universal);
std::optional<models::Provider> to_gemini_provider(const models::UniversalProvider& universal);
// The projection for "claude", "codex" or "gemini" (none for any other tool).
std::optional<models::Provider> project_universal(models::AppType app,
                                                  const models::UniversalProvider& universal);

// Codex's endpoint from a universal base URL: trailing "/" dropped, "/v1" appended unless the
// URL already ends with it or has a path of its own.
std::string codex_base_url(std::string_view base_url);

// Deep merge of `source` into `target`: objects member by member (new members at the end);
// anything else, arrays included, replaces the target.
void merge_json_into(json::Value& target, const json::Value& source);

// ---- Service operations ----------------------------------------------------------------------

// Checks the icon and stores the record; the cards stay as they are.
Result<bool> upsert_universal(AppContext& ctx, const models::UniversalProvider& universal);
// Saves (or deletes) the projected card of each tool, in the order claude, codex, gemini, and
// rewrites the files of a tool whose projected card is current. Failed rewrites are collected
// and reported together once every card is saved.
Result<bool> sync_universal(AppContext& ctx, const std::string& id);
// Removes the record and the cards of its enabled tools; no file is touched. An unknown id
// succeeds.
Result<bool> delete_universal(AppContext& ctx, const std::string& id);

// Re-applies the tool's current card when it is `card_id`; a failure appends the tool's id to
// `failures` (and is logged).
void resync_universal_copy(AppContext& ctx, models::AppType app, const std::string& card_id,
                           std::vector<std::string>& failures);
// Re-applies one tool's current card: additive tools rewrite every card; switched tools their
// current card, followed by their MCP servers when the files were written directly.
Status resync_app_live(AppContext& ctx, models::AppType app);

}  // namespace tallowby::services::provider
