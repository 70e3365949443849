/*
 * Ends a refused connection in two stages: a FIN after the answer, then a loop that reads into a
 * reused scratch buffer until the client closes, a read fails, or either bound is reached.
 */
#include "core/connection_close.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>

namespace tallowby::core {

template <class Stream>
boost::asio::awaitable<void> drain_before_close(Stream& stream) {
  namespace asio = boost::asio;
  constexpr auto kDrainTime = std::chrono::seconds(2);
  constexpr std::size_t kDrainBytes = 8u << 20;
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    co_return;
  }
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  // Set once ahead of the loop, so the two seconds cover all the reads together and a client
  // trickling bytes cannot stretch them.
  stream.expires_after(kDrainTime);
  while (drained < kDrainBytes) {
    auto [read_ec, n] =
        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (read_ec) {
      break;
    }
    drained += n;
  }
}

template boost::asio::awaitable<void> drain_before_close(boost::beast::tcp_stream& stream);

}  // namespace tallowby::core
