#pragma once
// A time limit on one coroutine, for the files that define coroutines.
//
// A parallel group of the coroutine and a timer starts two tasks and a shared completion state
// for a limit that almost never runs out; here the coroutine runs as one spawned task and a plain
// timer callback cancels it when the time is up (the timer lives in deadline.cpp).

#include <chrono>
#include <optional>
#include <utility>

#include "core/runtime.hpp"

namespace tallowby::runtime {
namespace detail {

// Runs `task` as one spawned task, cancelled (terminal cancellation) when `deadline` passes.
// True when the time ran out: what the cancelled task threw (an aborted wait) is then dropped.
// Otherwise what it threw is thrown here.
awaitable<bool> run_until(std::chrono::steady_clock::time_point deadline, awaitable<void> task);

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
// the time ran out: `op` was then cancelled (terminal cancellation) and has ended. An `op` that
// ended as the time ran out, before this coroutine went on, also counts as timed out.
template <class T, class Limit>
awaitable<std::optional<T>> within(Limit limit, awaitable<T> op) {
  std::optional<T> result;
  auto task = detail::store_result(std::move(op), result);
  const bool expired = co_await detail::run_until(detail::deadline_of(limit), std::move(task));
  if (expired) {
    co_return std::nullopt;
  }
  co_return result;
}

}  // namespace tallowby::runtime
