#pragma once
// A time limit on one coroutine, for the files that define coroutines (it includes Asio).
//
// A parallel group of the coroutine and a timer starts two tasks and a shared completion state
// for a limit that almost never runs out; here the coroutine runs as one spawned task and a plain
// timer callback cancels it when the time is up.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/async.hpp"

namespace tallowby::runtime {

// Runs `op` until it ends or `limit` (a steady-clock duration or time point) passes. Nothing when
// the time ran out: `op` was then cancelled (terminal cancellation) and has ended. An `op` that
// ended as the time ran out, before this coroutine went on, also counts as timed out.
template <class T, class Limit>
awaitable<std::optional<T>> within(Limit limit, awaitable<T> op) {
  namespace asio = boost::asio;
  struct Watch {
    asio::cancellation_signal signal;
    bool running = true;
    bool expired = false;
  };
  auto ex = co_await asio::this_coro::executor;
  // Shared with the callback: a timer that fired is called after this frame may have ended.
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(ex, limit);
  timer.async_wait([watch](const boost::system::error_code& ec) {
    if (ec || !watch->running) return;
    watch->expired = true;
    watch->signal.emit(asio::cancellation_type::terminal);
  });
  auto token = asio::bind_cancellation_slot(watch->signal.slot(),
                                            asio::as_tuple(asio::use_awaitable));
  auto [error, result] = co_await asio::co_spawn(ex, std::move(op), std::move(token));
  watch->running = false;
  timer.cancel();
  // What a cancelled `op` throws (an aborted wait) is the time-out's doing, not a fault.
  if (watch->expired) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(result));
}

}  // namespace tallowby::runtime
