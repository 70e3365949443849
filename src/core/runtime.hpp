#pragma once
// The asynchronous runtime: one io_context run by max(2, cores) threads, a
// separate pool for blocking database and file work, and a serial "main"
// executor that stands in for the interface thread (inline commands, window
// and run events run there). The entry creates one Runtime and sets it as the
// global; the shell's event loop runs the main executor on the entry thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tallowby::runtime {

namespace asio = boost::asio;

// The context of the I/O lane the calling thread runs (Runtime::lane_executor), if it runs one.
asio::io_context* current_lane();

// What a caught fault says: its what() text, or "unknown exception" for one that is no
// std::exception.
std::string exception_text(std::exception_ptr e);

class Runtime {
 public:
  // io_threads 0 means max(2, hardware cores); blocking_threads 0 means the
  // default pool size (32: blocking work may wait on other blocking work).
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  asio::any_io_executor io_executor();
  // Serial executor standing in for the interface thread.
  asio::any_io_executor main_executor();
  asio::thread_pool& blocking_pool();
  unsigned io_thread_count() const;
  // One of a few single-threaded I/O lanes, in turn. A network connection whose every step
  // (its socket, its timers, the upstream it talks to) runs on one lane is served by one
  // thread, with no hand-off between threads per read or write. The lanes start on first
  // use and stop with the runtime.
  asio::any_io_executor lane_executor();
  // The lane `ex` runs on, counted from 0; none when it is not a lane's executor.
  std::optional<std::size_t> lane_index(const asio::any_io_executor& ex) const;

  // Starts a detached task on the I/O threads. A thrown exception is a fault:
  // it is logged (target "tallowby_lib") and never escapes.
  void spawn(asio::awaitable<void> task);
  // Same, on the main executor.
  void spawn_main(asio::awaitable<void> task);
  // Runs `fn` on the main executor. A thrown exception is logged like spawn's.
  void post_main(std::function<void()> fn);

  // Runs the main executor on the calling thread until stop_main(); that
  // thread is the interface thread meanwhile. Handlers posted before the call
  // run once it starts. May be called again after it returned.
  void run_main();
  void stop_main();
  // True on the thread currently running the main executor.
  bool on_main_thread() const;

  // Stops the threads and joins them (idempotent).
  void stop();

  // The process-wide runtime; set by the entry before anything else uses it.
  static Runtime& global();
  static void set_global(Runtime* rt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// blocking(), blocking(rt, fn) and blocking_try() are declared in core/async.hpp and
// defined in core/runtime_inl.hpp.

namespace detail {
// One queued wait for an asynchronous lock: `resume(true)` hands it the lock, `resume(false)`
// ends it as cancelled (the awaiting coroutine sees operation_aborted); either way it resumes on
// its own executor.
struct LockWaiter {
  std::uint64_t id = 0;
  bool exclusive = true;
  std::move_only_function<void(bool granted)> resume;
};
}  // namespace detail

// A FIFO mutex for coroutines: waiters get the lock in the order they asked,
// and a release hands it straight to the next waiter (no barging). Used for
// the per-tool switch locks and other locks held across suspension points.
// Waiters resume on their own executor. A waiter whose wait is cancelled (the
// operation's cancellation slot) leaves the queue at once without the lock and
// throws operation_aborted. Thread-safe.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return mu_ != nullptr; }
    // Releases early; later calls and the destructor do nothing.
    void unlock() {
      if (mu_ != nullptr) {
        std::exchange(mu_, nullptr)->release();
      }
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    AsyncMutex* mu_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The same, giving up after `limit`: none when the lock was not handed over by then (the wait
  // then leaves the queue at once, as a cancelled one does).
  asio::awaitable<std::optional<Guard>> lock_within(std::chrono::steady_clock::duration limit);
  // Takes the lock only when it is free and nobody is waiting.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  void release();
  void cancel_wait(std::uint64_t id);
  // Grants the lock to `handler` at once when it is free, or queues it and calls
  // `queued(id)` with the queue still locked.
  template <class Handler, class Queued>
  void grant_or_queue(Handler& handler, Queued&& queued);
  mutable std::mutex mu_;  // guards the three fields below
  bool locked_ = false;
  std::uint64_t last_waiter_id_ = 0;
  std::deque<detail::LockWaiter> waiters_;
};

// A FIFO readers-writer lock for coroutines: readers share it, a writer holds it alone, and
// every request is granted in the order it was made (a waiting writer holds back later readers,
// so writers never starve). Used for the proxy service's slots, held across suspension points.
// Thread-safe; waiters resume on their own executor. A cancelled wait leaves the queue as with
// AsyncMutex, and the waiters it held back go in when the lock allows.
class AsyncSharedMutex {
 public:
  // Owns one hold (shared or exclusive); releases it when dropped or on unlock().
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)), exclusive_(o.exclusive_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mu_ = std::exchange(o.mu_, nullptr);
        exclusive_ = o.exclusive_;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return mu_ != nullptr; }
    void unlock() {
      if (mu_ != nullptr) {
        std::exchange(mu_, nullptr)->release(exclusive_);
      }
    }

   private:
    friend class AsyncSharedMutex;
    Guard(AsyncSharedMutex* mu, bool exclusive) : mu_(mu), exclusive_(exclusive) {}
    AsyncSharedMutex* mu_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  asio::awaitable<Guard> lock_shared();
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock_shared();
  std::optional<Guard> try_lock();

 private:
  void release(bool exclusive);
  asio::awaitable<void> wait(bool exclusive);
  void cancel_wait(std::uint64_t id);
  // The waiters at the head of the queue that the lock's state admits now, taken out of it and
  // counted as holders. Called with mu_ held.
  std::vector<detail::LockWaiter> admit_waiting();
  mutable std::mutex mu_;  // guards the four fields below
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::uint64_t last_waiter_id_ = 0;
  std::deque<detail::LockWaiter> waiters_;
};

}  // namespace tallowby::runtime

#include "core/runtime_inl.hpp"
