#pragma once
// The mode controller's start-up task and its steps: the one-time clean-up of credentials that
// older versions let into Gemini's common snippet, the export of legacy takeover backups out of
// the database, the per-tool restore (re-attach to the proxy, or write a stale takeover back to
// direct), the idle stop, and the loops it leaves running (the Codex official-model check and
// the application's background loops handed in). Also the start-up attach failures the
// interface takes once, and the tray's one-shot navigation request.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "takeover/writer.hpp"

namespace tallowby::takeover {

struct StartupAttachFailure {
  std::string app_type;
  bool stack = false;
  std::string error;
  // {"appType", "stack", "error"}
  json::Value to_json() const;
  friend bool operator==(const StartupAttachFailure&, const StartupAttachFailure&) = default;
};

// The list the start-up task fills; taking it empties it.
std::vector<StartupAttachFailure> take_startup_attach_failures();
std::vector<StartupAttachFailure> peek_startup_attach_failures();

// The tray's navigation request: stored by the tray, taken once by the interface.
void store_tray_navigation(json::Value request);
std::optional<json::Value> take_tray_navigation_state();

// The tools the tray shows a start-up notice for (tool, stack flag), first entry per tool.
std::vector<std::pair<models::AppType, bool>> startup_tray_notices();
bool startup_task_finished();
// The start-up task's last hand-off: each failed tool (first entry per tool, its stack flag)
// joins the tray's notices, the task counts as finished, and the tray menu is rebuilt.
awaitable<void> publish_startup_notices_to_tray(AppContext& context);

// For tests: a fresh process's start-up hand-off (no failures, no tray notices, not finished).
void reset_startup_handoff_for_test();

// Drops the `.env` lines that set one of the names to exactly the given value (also after
// "export "); comments and other values stay. True when the file changed; a missing file is
// unchanged.
Result<bool> remove_gemini_env_entries(
    const std::filesystem::path& env_path,
    const std::vector<std::pair<std::string, std::string>>& pairs);

// One-time removal of credential entries from Gemini's common snippet and from the Gemini cards
// and `.env` it spread into. Before a card row changes, the changed rows' settings are kept in a
// 0600 file in `backup_dir` (created 0700).
Status scrub_gemini_common_config_credentials(AppContext& context,
                                              const std::filesystem::path& gemini_env,
                                              const std::filesystem::path& backup_dir);

// Moves the tool's legacy takeover backup row into a 0600 file under `backup_dir`
// ("{tool}-{UTC stamp}.json"); the row is deleted only after the file was written. True when
// the tool had a row.
bool export_legacy_takeover_backup(AppContext& context, models::AppType app,
                                   const std::filesystem::path& backup_dir);

// The per-tool restore, under the takeover gate (shared) and the tool's switch lock.
// `attach_tried` is set when the tool was to be re-attached (the server may have been started).
awaitable<Status> restore_app_mode_at_startup(AppContext& context, models::AppType app,
                                              std::filesystem::path backup_dir,
                                              std::shared_ptr<AppContext> keep_alive,
                                              bool* attach_tried = nullptr);

inline constexpr std::string_view kClaudeDesktopOfficialId = "claude-desktop-official";

// Claude Desktop's current card when it is a non-official card set up for proxy mode (how older
// versions served it through the proxy), else none.
std::optional<models::Provider> claude_desktop_startup_provider(AppContext& context);
// Turns that card into the route: `state` attached, in proxy mode, routed to the card (the
// contract kept) and published; the official card becomes the current one.
Status migrate_claude_desktop_mapping_card(AppContext& context, mode::ModeState& state,
                                           const models::Provider& card);
// Removes the top-level "model" from the Antigravity CLI's settings (comments and layout kept)
// through the journaled write; a missing file is left missing.
Status clear_agy_settings_model(AppContext& context, const std::filesystem::path& settings_path);

struct ModeStartupHooks {
  // The application's loops (database maintenance, session-usage import), started detached.
  std::function<void()> start_background_tasks;
  // The raised flag of the Codex official model list (taken: set back to false).
  std::function<bool()> take_official_models_changed;
  std::function<void()> raise_official_models_changed;
  std::chrono::milliseconds codex_check_period = std::chrono::seconds(900);
  // Where legacy backups and the Gemini clean-up's copies go (".../backups").
  std::filesystem::path backups_dir;
  std::filesystem::path gemini_env;
};

// Rewrites Codex's takeover files when the official model list changed since the last look; a
// failed rewrite raises the flag again for the next check.
awaitable<void> rewrite_codex_after_official_models_change(AppContext& context,
                                                           const ModeStartupHooks& hooks);

// The start-up task; everything it cannot do is logged. Runs once per process.
awaitable<void> mode_startup_task(std::shared_ptr<AppContext> context, ModeStartupHooks hooks);

}  // namespace tallowby::takeover
