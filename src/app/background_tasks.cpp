/*
 * Runs the start-up and periodic jobs as coroutines that hand their slow work to a blocking pool
 * and log what fails. Each job captures variables of the suspended coroutine by reference, which
 * holds because the coroutine awaits the job before it goes on. A pool call yields two layers of
 * result: the outer one tells whether the job ran, the inner one what it returned. Import passes
 * share one lock, so a pass started elsewhere under the same lock cannot overlap with them.
 */
#include "app/background_tasks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "app/log_target.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tallowby::app {

namespace asio = boost::asio;

namespace {

void warn_restore_failed(const AppError& e) {
  TLOG_WARN(kAppLog, "[CodebuddyAccount] 恢复上次登录前的登出标记失败: {}", e.display());
}
}  // namespace

// ---- CodeBuddy sign-in restore --------------------------------------------------------------

asio::awaitable<void> restore_codebuddy_login_on_start(std::filesystem::path marker_dir,
                                                       BackgroundHooks hooks) {
  // `hooks` and `marker_dir` are taken by value, so the coroutine owns them across its suspensions
  // and the caller need not keep them.
  std::filesystem::path marker = marker_dir / kCodebuddyLoginMarker;
  // Jobs handed to the blocking pool capture by reference only: g++ 12 destroys
  // a lambda temporary inside a co_await expression twice, which is harmless
  // only for closures without destructors.
  auto read_marker = runtime::erased_job([&marker] { return core::fs::read_file_bytes(marker); });
  auto text = co_await runtime::blocking(std::move(read_marker));
  if (!text) {
    warn_restore_failed(text.error());
    co_return;
  }
  // The outer result was fine, so this looks at the file read itself. A missing marker is the
  // normal case, with no interrupted login to undo, and ends without a log line.
  if (!*text) {
    if (text->error() != std::errc::no_such_file_or_directory) {
      warn_restore_failed(AppError::io(marker.string(), text->error()));
    }
    co_return;
  }
  // Without the hook the marker is left in place, so a later start that has one can still use it.
  if (!hooks.restore_codebuddy_login) {
    TLOG_DEBUG(kAppLog, "[CodebuddyAccount] sign-in restore is not available yet");
    co_return;
  }
  // The text moves into the coroutine frame because the job below refers to it while this
  // coroutine is suspended.
  std::string saved = std::move(**text);
  auto restore = runtime::erased_job(
      [&hooks, &saved]() -> Result<bool> { return hooks.restore_codebuddy_login(saved); });
  auto restored = co_await runtime::blocking(std::move(restore));
  // Folds a job that did not run and a restore that failed into one outcome, so both take the same
  // branch and both keep the marker.
  Result<bool> outcome = restored ? std::move(*restored) : fail(std::move(restored.error()));
  if (!outcome) {
    // The marker stays, so the next start tries again.
    warn_restore_failed(outcome.error());
    co_return;
  }
  // Clearing follows every restore that did not fail, also one that answers false, so a marker
  // with nothing to restore is not tried at each start. If clearing fails, that is logged and the
  // success line below can still follow.
  if (hooks.clear_codebuddy_login_marker) {
    Status cleared = hooks.clear_codebuddy_login_marker();
    if (!cleared) {
      warn_restore_failed(cleared.error());
    }
  }
  if (*outcome) {
    TLOG_INFO(kAppLog, "[CodebuddyAccount] 已恢复上次未完成登录前的登录");
  }
}

// ---- session usage --------------------------------------------------------------------------

SessionUsageSyncReport session_usage_sync_job(const DatabaseHandle& db, bool startup,
                                              const BackgroundHooks& hooks) {
  // Back-fill does not depend on the import setting, and its failure does not stop the import that
  // follows.
  if (startup && hooks.backfill_missing_usage_costs) {
    Status backfilled = hooks.backfill_missing_usage_costs(db);
    if (!backfilled) {
      TLOG_WARN(kAppLog, "Usage cost startup backfill failed: {}", backfilled.error().display());
    }
  }
  // The setting is read here even though later passes have checked it already, since it may have
  // changed while the pass waited for the lock. An unset hook counts as off.
  bool enabled = hooks.session_auto_sync_enabled && hooks.session_auto_sync_enabled();
  if (enabled && hooks.sync_all_session_usage) {
    return hooks.sync_all_session_usage(db);
  }
  // An empty report has no errors, so the caller logs nothing for a skipped import.
  return {};
}

asio::awaitable<void> sync_session_usage_once(DatabaseHandle db, bool startup,
                                              const BackgroundHooks& hooks) {
  // Later passes leave before they touch the lock when the setting is off. The start-up pass goes
  // on regardless, because its back-fill must run either way.
  if (!startup) {
    bool enabled = hooks.session_auto_sync_enabled && hooks.session_auto_sync_enabled();
    if (!enabled) {
      co_return;
    }
  }
  if (!hooks.session_usage_lock) {
    TLOG_ERROR(kAppLog, "Session usage pass skipped: no session-usage lock was given");
    co_return;
  }
  // The guard lives until the coroutine returns, so the lock is held for the whole blocking job
  // and not just while it is being queued.
  runtime::AsyncMutex::Guard guard = co_await hooks.session_usage_lock->lock();
  auto job = runtime::erased_job(
      [&db, startup, &hooks] { return session_usage_sync_job(db, startup, hooks); });
  auto report = co_await runtime::blocking(std::move(job));
  if (!report) {
    TLOG_WARN(kAppLog, "Session usage blocking task failed: {}", report.error().display());
    co_return;
  }
  if (!report->errors.empty()) {
    TLOG_WARN(kAppLog, "Session usage sync completed with {} error(s)", report->errors.size());
  }
}

// Ticks are re-armed from the moment the previous pass ended, so ticks missed
// while the machine slept or a pass ran long are skipped, never made up.
asio::awaitable<void> session_usage_sync_loop(DatabaseHandle db, BackgroundHooks hooks) {
  co_await sync_session_usage_once(db, true, hooks);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The period counts from the end of a pass: with 600 s and a pass of 40 s, passes start 640 s
    // apart. A cancelled wait throws out of the loop, since nothing here catches it.
    timer.expires_after(hooks.session_usage_period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await sync_session_usage_once(db, false, hooks);
  }
}

asio::awaitable<void> periodic_maintenance_loop(DatabaseHandle db, BackgroundHooks hooks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool first = true;; first = false) {
    // The wait stands at the top and is skipped once, so the first run comes at once and each
    // later round has to wait, also after the `continue` below. Without that, a missing hook would
    // make the loop spin.
    if (!first) {
      timer.expires_after(hooks.maintenance_period);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!hooks.periodic_db_maintenance) {
      continue;
    }
    auto job = runtime::erased_job([&db, &hooks] { return hooks.periodic_db_maintenance(db); });
    auto ran = co_await runtime::blocking(std::move(job));
    // Tells a job that did not run from maintenance that ran and returned a failure. Neither ends
    // the loop, so the next period tries again.
    if (!ran) {
      TLOG_WARN(kAppLog, "Periodic maintenance task failed: {}", ran.error().display());
    } else if (!*ran) {
      TLOG_WARN(kAppLog, "Periodic maintenance failed: {}", ran->error().display());
    }
  }
}

}  // namespace tallowby::app
