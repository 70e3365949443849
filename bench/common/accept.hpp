#pragma once
// The accept loop of the benchmarks' mock upstreams.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tallowby::bench {

// Accepts connections on `acc` for as long as it is open, each served by `serve(socket)`.
template <typename Serve>
void accept_forever(boost::asio::ip::tcp::acceptor& acc, Serve serve) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::co_spawn(
      acc.get_executor(),
      [&acc, serve]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) {
            co_return;
          }
          s.set_option(tcp::no_delay(true));
          asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
        }
      },
      asio::detached);
}

}  // namespace tallowby::bench
