#pragma once
// A CONNECT proxy on 127.0.0.1 for the raw client's tests: Basic credentials required (407
// without), then bytes piped both ways; optionally behind TLS itself.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "proxy_fixture.hpp"

namespace tallowby::proxy::testing {

// A CONNECT proxy on loopback that asks for Basic credentials and pipes bytes afterwards.
class ConnectProxy {
 public:
  // With `tls`, the proxy itself speaks TLS (an https proxy).
  ConnectProxy(runtime::Runtime& rt, std::string expected_auth, asio::ssl::context* tls = nullptr)
      : acceptor_(rt.io_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        auth_(std::move(expected_auth)),
        tls_(tls) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~ConnectProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url(std::string_view userinfo) const {
    return fmt::format("{}://{}127.0.0.1:{}", tls_ ? "https" : "http", userinfo,
                       acceptor_.local_endpoint().port());
  }
  std::atomic<int> tunnels{0};
  std::atomic<int> refused{0};

 private:
  awaitable<void> accept_loop() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (tls_) {
        asio::co_spawn(acceptor_.get_executor(), serve_tls(std::move(s)), asio::detached);
      } else {
        asio::co_spawn(acceptor_.get_executor(), serve_plain(std::move(s)), asio::detached);
      }
    }
  }
  template <class From, class To>
  static awaitable<void> pipe(From& from, To& to) {
    std::string buf(8192, '\0');
    while (true) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if constexpr (std::is_same_v<To, tcp::socket>) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  awaitable<void> serve_tls(tcp::socket s) {
    asio::ssl::stream<tcp::socket> tls(std::move(s), *tls_);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                             asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serve(tls);
  }
  awaitable<void> serve_plain(tcp::socket s) { co_await serve(s); }
  template <class S>
  awaitable<void> serve(S& s) {
    try {
      asio::streambuf buf;
      std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      if (head.find("Proxy-Authorization: Basic " + auth_ + "\r\n") == std::string::npos) {
        ++refused;
        co_await asio::async_write(
            s,
            asio::buffer(std::string_view(
                "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")),
            asio::use_awaitable);
        co_return;
      }
      std::string authority = head.substr(8, head.find(' ', 8) - 8);
      auto colon = authority.rfind(':');
      tcp::socket up(acceptor_.get_executor());
      co_await up.async_connect(
          tcp::endpoint(asio::ip::make_address(authority.substr(0, colon)),
                        static_cast<unsigned short>(std::stoi(authority.substr(colon + 1)))),
          asio::use_awaitable);
      ++tunnels;
      co_await asio::async_write(
          s, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
          asio::use_awaitable);
      using namespace asio::experimental::awaitable_operators;
      co_await (pipe(s, up) && pipe(up, s));
    } catch (...) {
    }
  }
  tcp::acceptor acceptor_;
  std::string auth_;
  asio::ssl::context* tls_;
};

}  // namespace tallowby::proxy::testing
