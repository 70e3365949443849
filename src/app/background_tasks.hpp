#pragma once
// The shell's background tasks started during start-up: restoring a CodeBuddy
// sign-in that an interrupted login left behind, the session-usage import loop
// (every 600 s) and the daily database maintenance. Failures are logged and
// never reach the user. The operations they run belong to other modules and
// reach these loops through `BackgroundHooks`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tallowby::database {
class Database;
}
namespace tallowby::runtime {
class AsyncMutex;
}

namespace tallowby::app {

struct SessionUsageSyncReport {
  std::vector<std::string> errors;
};

using DatabaseHandle = std::shared_ptr<database::Database>;

struct BackgroundHooks {
  // The application's session-usage lock (services::AppContext), taken by every import pass.
  std::shared_ptr<runtime::AsyncMutex> session_usage_lock;
  // The setting `sessionAutoSyncEnabled` of the current settings.
  std::function<bool()> session_auto_sync_enabled;
  std::function<Status(const DatabaseHandle&)> backfill_missing_usage_costs;
  std::function<SessionUsageSyncReport(const DatabaseHandle&)> sync_all_session_usage;
  std::function<Status(const DatabaseHandle&)> periodic_db_maintenance;
  // Restores the sign-in saved in the marker text; true when one was restored.
  std::function<Result<bool>(const std::string& marker_text)> restore_codebuddy_login;
  std::function<Status()> clear_codebuddy_login_marker;

  std::chrono::milliseconds session_usage_period = std::chrono::seconds(600);
  std::chrono::milliseconds maintenance_period = std::chrono::seconds(86400);
};

inline constexpr const char* kCodebuddyLoginMarker = "codebuddy-login-marker.txt";

// One-shot: the marker file in `marker_dir` (the account manager's directory).
awaitable<void> restore_codebuddy_login_on_start(std::filesystem::path marker_dir,
                                                 BackgroundHooks hooks);

// Runs on a blocking worker: the start-up pass back-fills missing costs, and the
// import runs only while the setting is on.
SessionUsageSyncReport session_usage_sync_job(const DatabaseHandle& db, bool startup,
                                              const BackgroundHooks& hooks);
// One pass under the session-usage lock. Later passes (startup false) are
// skipped entirely while the setting is off. `hooks` must outlive the await.
awaitable<void> sync_session_usage_once(DatabaseHandle db, bool startup,
                                        const BackgroundHooks& hooks);
// Start-up pass at once, then one pass per period; runs forever.
awaitable<void> session_usage_sync_loop(DatabaseHandle db, BackgroundHooks hooks);
// One run at once, then one per period; runs forever.
awaitable<void> periodic_maintenance_loop(DatabaseHandle db, BackgroundHooks hooks);

}  // namespace tallowby::app
