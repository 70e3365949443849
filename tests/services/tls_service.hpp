#pragma once
// An HTTPS service on 127.0.0.1:0 with a certificate of the test's own authority (test_pki.hpp):
// answers each request with the raw answer routed for its path (404 otherwise) and closes the
// connection.

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <map>
#include <mutex>
#include <string>

#include "core/runtime.hpp"
#include "services/subscription/vendor_mock.hpp"
#include "test_pki.hpp"

namespace tallowby::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// An HTTPS service on 127.0.0.1:0 with a certificate of the test's own authority: answers each
// request with the raw answer routed for its path (404 otherwise) and closes the connection.
class TlsService {
 public:
  TlsService(runtime::Runtime& rt, const tallowby::testing::Pki& pki)
      : ctx_(ssl::context::tls_server),
        acceptor_(rt.io_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate(asio::buffer(pki.cert_pem), ssl::context::pem);
    ctx_.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~TlsService() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string origin() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void route(std::string path, std::string raw) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(raw);
  }
  int requests() const { return requests_.load(); }
  std::string last_head() {
    std::lock_guard lock(mu_);
    return last_head_;
  }

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  awaitable<void> serve(tcp::socket s) {
    try {
      ssl::stream<tcp::socket> tls(std::move(s), ctx_);
      co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      asio::streambuf buf;
      const std::size_t n =
          co_await asio::async_read_until(tls, buf, "\r\n\r\n", asio::use_awaitable);
      const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      const std::size_t from = head.find(' ') + 1;
      const std::string path = head.substr(from, head.find(' ', from) - from);
      std::string answer = tallowby::testing::http_answer(404, "Not Found", "{}");
      {
        std::lock_guard lock(mu_);
        last_head_ = head;
        if (auto it = routes_.find(path); it != routes_.end()) {
          answer = it->second;
        }
      }
      ++requests_;
      co_await asio::async_write(tls, asio::buffer(answer), asio::use_awaitable);
      boost::system::error_code ec;
      tls.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    } catch (...) {
    }
  }
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::mutex mu_;  // guards routes_ and last_head_
  std::map<std::string, std::string> routes_;
  std::string last_head_;
  std::atomic<int> requests_{0};
};

}  // namespace tallowby::testing
