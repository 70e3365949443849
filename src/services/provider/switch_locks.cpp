/*
 * Keeps one asynchronous mutex per tool and counts the callers waiting for each. Both acquire
 * forms first try the lock without waiting. If that fails, the coroutine registers as a waiter and
 * awaits the mutex up to a limit, while the blocking form runs that same coroutine on the runtime
 * and blocks on its future.
 */
#include "services/provider/switch_locks.hpp"

#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "core/lock_wait.hpp"
#include "services/app_context.hpp"

namespace tallowby::services {

runtime::AsyncMutex& SwitchLocks::for_app(models::AppType app) {
  // mu_ covers only the map lookup and is released on return, so waiting for a tool's lock never
  // holds up lookups for other tools.
  std::lock_guard lock(mu_);
  auto& slot = locks_[app];
  if (!slot) {
    slot = std::make_unique<runtime::AsyncMutex>();
  }
  return *slot;
}

std::size_t SwitchLocks::waiting(models::AppType app) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(app);
  return it == waiting_.end() ? 0 : it->second;
}

SwitchLocks::Waiting::Waiting(SwitchLocks& locks, models::AppType app) : locks_(locks), app_(app) {
  std::lock_guard lock(locks_.mu_);
  ++locks_.waiting_[app_];
}

SwitchLocks::Waiting::~Waiting() {
  std::lock_guard lock(locks_.mu_);
  --locks_.waiting_[app_];
}

runtime::asio::awaitable<Result<SwitchGuard>> switch_lock_acquire(SwitchLocks& locks,
                                                                  models::AppType app) {
  runtime::AsyncMutex& mu = locks.for_app(app);
  if (auto guard = mu.try_lock()) {
    co_return std::move(*guard);
  }
  // Reached only when the lock is taken, so an uncontended acquire is not counted. The count drops
  // again on success and on expiry alike.
  SwitchLocks::Waiting waiting(locks, app);
  std::optional<SwitchGuard> guard = co_await mu.lock_within(core::kLockWaitLimit);
  if (!guard) {
    co_return fail(core::lock_wait_expired(models::app_type_display_name(app)));
  }
  co_return std::move(*guard);
}

runtime::asio::awaitable<Result<SwitchGuard>> switch_lock_acquire(AppContext& context,
                                                                  models::AppType app) {
  return switch_lock_acquire(*context.switch_locks, app);
}

Result<SwitchGuard> switch_lock_acquire_blocking(AppContext& context, models::AppType app) {
  return switch_lock_acquire_blocking(*context.switch_locks, context.runtime, app);
}

Result<SwitchGuard> switch_lock_acquire_blocking(SwitchLocks& locks, runtime::Runtime& runtime,
                                                 models::AppType app) {
  // A free lock is taken even on a runtime thread; the exception below concerns only a call that
  // would have to wait.
  if (auto guard = locks.for_app(app).try_lock()) {
    return std::move(*guard);
  }
  auto& io = runtime.io();
  if (io.get_executor().running_in_this_thread()) {
    throw std::logic_error("switch lock awaited on a runtime thread; use switch_lock_acquire");
  }
  // The waiter is resumed on the runtime in FIFO order and hands the guard over here.
  auto future =
      runtime::asio::co_spawn(io, switch_lock_acquire(locks, app), runtime::asio::use_future);
  return future.get();
}

}  // namespace tallowby::services
