#pragma once
// The per-tool switch locks: one FIFO asynchronous mutex per tool, kept with the application
// context. Every operation that changes which card a tool uses, or the tool's own provider
// entries, holds its tool's lock, so two such operations of one tool never interleave. Coroutines
// await `switch_lock_acquire`; the provider service, which runs on blocking workers, takes the
// blocking form.

#include <map>
#include <memory>
#include <mutex>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/app_type.hpp"

namespace tallowby::services {

struct AppContext;

class SwitchLocks {
 public:
  SwitchLocks() = default;
  SwitchLocks(const SwitchLocks&) = delete;
  SwitchLocks& operator=(const SwitchLocks&) = delete;

  // The tool's lock, made on first use; it lives as long as this record.
  runtime::AsyncMutex& for_app(models::AppType app);
  // How many callers of the two acquires below are waiting for the tool's lock right now.
  std::size_t waiting(models::AppType app);

  // Counts one waiter of the tool's lock while it lives.
  class Waiting {
   public:
    Waiting(SwitchLocks& locks, models::AppType app);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    SwitchLocks& locks_;
    models::AppType app_;
  };

 private:
  std::mutex mu_;  // guards locks_ and waiting_
  std::map<models::AppType, std::unique_ptr<runtime::AsyncMutex>> locks_;
  std::map<models::AppType, std::size_t> waiting_;
};

using SwitchGuard = runtime::AsyncMutex::Guard;

// Waits for and returns the tool's switch lock; the guard releases it when dropped. An earlier
// holder that keeps it past kLockWaitLimit (core/lock_wait.hpp), one held in the kernel by a file
// that does not answer, say, gives the Lock error naming the tool instead: the caller then
// changes nothing.
runtime::asio::awaitable<Result<SwitchGuard>> switch_lock_acquire(AppContext& context,
                                                                  models::AppType app);
runtime::asio::awaitable<Result<SwitchGuard>> switch_lock_acquire(SwitchLocks& locks,
                                                                  models::AppType app);

// The same for blocking workers: blocks the calling thread until the lock is handed over or the
// wait gives up. Called on a thread of the asynchronous runtime it would stall the very threads
// that hand locks over, so there it is refused as a fault (an exception) instead of waiting.
Result<SwitchGuard> switch_lock_acquire_blocking(AppContext& context, models::AppType app);
// The same over the locks and runtime the context will hold (start-up, before it exists).
Result<SwitchGuard> switch_lock_acquire_blocking(SwitchLocks& locks, runtime::Runtime& runtime,
                                                 models::AppType app);

}  // namespace tallowby::services
