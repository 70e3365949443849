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
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tallowby::runtime {

namespace asio = boost::asio;

// The context of the I/O lane the calling thread runs (Runtime::lane_executor), if it runs one.
asio::io_context* current_lane();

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

// A FIFO mutex for coroutines: waiters get the lock in the order they asked,
// and a release hands it straight to the next waiter (no barging). Used for
// the per-tool switch locks and other locks held across suspension points.
// Waiters resume on their own executor. Thread-safe.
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
  // Takes the lock only when it is free and nobody is waiting.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  void release();
  using Waiter = std::move_only_function<void()>;
  mutable std::mutex mu_;  // guards the two fields below
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

// A FIFO readers-writer lock for coroutines: readers share it, a writer holds it alone, and
// every request is granted in the order it was made (a waiting writer holds back later readers,
// so writers never starve). Used for the proxy service's slots, held across suspension points.
// Thread-safe; waiters resume on their own executor.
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
  struct Waiter {
    bool exclusive = false;
    std::move_only_function<void()> resume;
  };
  mutable std::mutex mu_;  // guards the three fields below
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace tallowby::runtime

#include "core/runtime_inl.hpp"
