#pragma once
// The provider service: switching, adding, updating, deleting and listing the provider cards of
// every tool. It decides the path of each operation per tool, holds the tool's switch lock where
// two operations must not interleave, stores the rows and calls the tool's writers (through the
// context's `ToolWriters` table) for the tool's files; it writes no file itself. Called on
// blocking workers by the commands, the tray and the deep-link import, never on the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/dao/row_conventions.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "services/provider/hooks.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

inline constexpr std::string_view kLogTarget = "tallowby_lib::services::provider";

// What the switch command fills after the switch when Codex's session history was split.
struct CodexHistorySplit {
  std::string previous_bucket;
  std::string current_bucket;
  std::uint64_t locked_threads = 0;
  friend bool operator==(const CodexHistorySplit&, const CodexHistorySplit&) = default;
};

struct SwitchResult {
  std::vector<std::string> warnings;
  std::optional<RouteSwitchOutcome> route;
  std::optional<CodexHistorySplit> codex_history_split;
  friend bool operator==(const SwitchResult&, const SwitchResult&) = default;
};

// {"warnings": [...], "route": {"kind", "clientConfigChanged"}, "codexHistorySplit": {...}};
// absent parts are left out.
json::Value switch_result_to_json(const SwitchResult& result);

// ---- tool sets --------------------------------------------------------------------------------

// Tools whose switch lock guards the whole of a switch, add, update, delete or listing: the
// account-backed tools, and the additive tools whose card entries have no other guard
// (OpenCode, OpenClaw, Hermes, ZCode).
bool holds_account_guard(models::AppType app);
// Tools whose providers are entries under the card's key in the tool's own provider table.
bool is_keyed_tool(models::AppType app);

// ---- operations -------------------------------------------------------------------------------

Result<SwitchResult> switch_provider(AppContext& context, models::AppType app,
                                     const std::string& id);

Status delete_provider(AppContext& context, models::AppType app, const std::string& id);

// The tool's current provider id, "" when none.
Result<std::string> current_provider(AppContext& context, models::AppType app);
// The tool's cards as the interface lists them (account-backed tools merge their live entries).
Result<models::OrderedMap<models::Provider>> list_providers(AppContext& context,
                                                            models::AppType app);
// Rows that could not be read.
Result<std::vector<database::dao::SkippedRow>> unreadable_providers(AppContext& context,
                                                                    models::AppType app);

Result<bool> add_provider(AppContext& context, models::AppType app, models::Provider provider,
                          bool add_to_live = true);
Result<bool> update_provider(AppContext& context, models::AppType app,
                             const std::optional<std::string>& original_id,
                             models::Provider provider);
Result<bool> update_sort_order(AppContext& context, models::AppType app,
                               const std::vector<models::ProviderSortUpdate>& updates);

// ---- cards from outside ----------------------------------------------------------------------

// Adds a new card the way the add command does: the tool's checks and normalisation, the row,
// and what the service writes for a new card. For an additive tool `write_live` decides whether
// the card also goes into the tool's own configuration (recorded as `liveConfigManaged`).
Result<bool> write_provider_to_live(AppContext& context, models::AppType app,
                                    models::Provider provider, bool write_live);
// Stores a new card without applying it: for a switched tool the checks and normalisation of the
// add path, the tool's mode guard and the row, nothing written into the tool's files and the
// card not made current; for an additive tool `write_provider_to_live` with the flag off.
Status save_imported_provider(AppContext& context, models::AppType app, models::Provider provider);

// Trimmed of white space, then of every trailing "/".
std::string normalize_endpoint_url(std::string_view url);
// Stores the URL (normalised) as a custom endpoint of the provider; an empty URL fails with
// "provider.endpoint.url_required".
Status add_custom_endpoint_row(AppContext& context, models::AppType app,
                               const std::string& provider_id, std::string_view url);

// ---- helpers shared with the live writes ------------------------------------------------------

// Gives the card an empty meta when it has none.
models::ProviderMeta& ensure_provider_meta(models::Provider& provider);
// Whether the tool's journal in live-state.json records an unfinished write (a read failure
// counts as none).
bool has_unfinished_live_write(models::AppType app);
// After a failed live write of an add or edit: puts the previous row back (or deletes the new
// one) unless the tool's journal still owns the write; answers the write's result.
Result<bool> rollback_failed_add(AppContext& context, models::AppType app, const std::string& id,
                                 const std::optional<models::Provider>& previous, Status written);

}  // namespace tallowby::services::provider
