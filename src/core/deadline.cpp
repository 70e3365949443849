#include "core/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>

namespace tallowby::runtime::detail {

awaitable<bool> run_until(std::chrono::steady_clock::time_point deadline, awaitable<void> task) {
  struct Watch {
    asio::cancellation_signal signal;
    bool running = true;
    bool expired = false;
  };
  auto ex = co_await asio::this_coro::executor;
  // Shared with the callback: a timer that fired is called after this frame may have ended.
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([watch](const boost::system::error_code& ec) {
    if (ec || !watch->running) return;
    watch->expired = true;
    watch->signal.emit(asio::cancellation_type::terminal);
  });
  auto token = asio::bind_cancellation_slot(watch->signal.slot(),
                                            asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await asio::co_spawn(ex, std::move(task), std::move(token));
  watch->running = false;
  timer.cancel();
  if (watch->expired) co_return true;
  if (error) std::rethrow_exception(error);
  co_return false;
}

}  // namespace tallowby::runtime::detail
