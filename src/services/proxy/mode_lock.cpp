#include "services/proxy/mode_lock.hpp"

#include "mode/guards.hpp"
#include "services/provider/switch_locks.hpp"

namespace tallowby::services::proxy {

awaitable<Result<runtime::AsyncMutex::Guard>> lock_app_for_mode_change(SwitchLocks& locks,
                                                                       const database::Database& db,
                                                                       const core::fs::Path& home,
                                                                       models::AppType app) {
  auto locking = switch_lock_acquire(locks, app);
  Result<runtime::AsyncMutex::Guard> locked = co_await std::move(locking);
  if (!locked) {
    co_return fail(std::move(locked.error()));
  }
  runtime::AsyncMutex::Guard guard = std::move(*locked);
  auto settle = runtime::erased_job(
      [db, home, app] { return mode::ensure_no_unsettled_write(db, home, app); });
  Status settled = co_await runtime::blocking_try(std::move(settle));
  if (!settled) {
    co_return fail(std::move(settled.error()));
  }
  co_return std::move(guard);
}

}  // namespace tallowby::services::proxy
