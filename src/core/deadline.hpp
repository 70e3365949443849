#pragma once
// A time limit on one coroutine, for the files that define coroutines.
//
// A parallel group of the coroutine and a timer starts two tasks and a shared completion state
// for a limit that almost never runs out; here the coroutine runs as one spawned task and a plain
// timer callback cancels it when the time is up (a lane's one timer lives in deadline.cpp).

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "core/runtime.hpp"

namespace tallowby::runtime {
namespace detail {

// The limit of one spawned task: cancels it (terminal cancellation) when the deadline passes.
// On an I/O lane one timer of the lane watches all such limits; elsewhere each has a timer of its
// own. Disarmed when dropped. Its watch lives in place (no allocation on a lane); the asio types
// it holds stay in deadline.cpp.
class TaskDeadline {
 public:
  TaskDeadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline);
  ~TaskDeadline();
  TaskDeadline(const TaskDeadline&) = delete;
  TaskDeadline& operator=(const TaskDeadline&) = delete;

  // `task` spawned on the executor under this limit, started when awaited; what it threw, if
  // anything. Not a coroutine: the spawn is handed back as it is.
  awaitable<std::tuple<std::exception_ptr>> spawn(awaitable<void> task);
  // A cancellation of the caller (through `outer`, its coroutine's slot) cancels the task too,
  // until this limit is dropped. An unconnected slot is ignored.
  void follow(asio::cancellation_slot outer);
  // The time ran out (the task was then cancelled).
  bool expired() const;

  struct Watch;

 private:
  struct OffLane;
  static constexpr std::size_t kWatchRoom = 4 * sizeof(void*);

  alignas(void*) unsigned char own_[kWatchRoom];  // the watch, on a lane
  Watch* watch_ = nullptr;
  void* lane_ = nullptr;  // the lane's watches, when on a lane
  std::chrono::steady_clock::time_point deadline_;
  asio::any_io_executor ex_;
  // Off the lanes: a timer of its own, and the watch its callback shares.
  std::shared_ptr<OffLane> off_lane_;
  asio::cancellation_slot outer_;  // the caller's, while it is followed
};

// The spawned task: `op`, its result put where the limited coroutine reads it. Cheaper than
// spawning `op` itself, whose result would be moved through every step of its completion.
template <class T>
awaitable<void> store_result(awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

inline std::chrono::steady_clock::time_point deadline_of(
    std::chrono::steady_clock::time_point t) {
  return t;
}
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_of(std::chrono::duration<Rep, Period> d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace detail

// Runs `op` until it ends or `limit` (a steady-clock duration or time point) passes. Nothing when
// the time ran out: `op` was then cancelled (terminal cancellation) and has ended, and what it
// threw is dropped. An `op` that ended as the time ran out, before this coroutine went on, also
// counts as timed out. Otherwise what `op` threw is thrown here. A cancellation of the caller
// is passed on to `op`.
template <class T, class Limit>
awaitable<std::optional<T>> within(Limit limit, awaitable<T> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::TaskDeadline deadline(ex, detail::deadline_of(limit));
  // The spawned task has a cancellation slot of its own; the caller's reaches it through this.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  deadline.follow(caller.slot());
  std::optional<T> result;
  auto task = detail::store_result(std::move(op), result);
  auto [error] = co_await deadline.spawn(std::move(task));
  if (deadline.expired()) {
    co_return std::nullopt;
  }
  if (error) {
    std::rethrow_exception(error);
  }
  co_return result;
}

}  // namespace tallowby::runtime
