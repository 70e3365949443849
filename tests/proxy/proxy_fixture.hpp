#pragma once
// A runtime for the proxy's coroutine tests and a scripted HTTP/1.1 upstream on 127.0.0.1:0.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "proxy/upstream_pool.hpp"

namespace tallowby::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : rt_(2, 2) { runtime::Runtime::set_global(&rt_); }
  ~RuntimeTest() override {
    // Idle upstream connections of the process-wide pool belong to this runtime's threads.
    (void)raw_client::global_upstream_pool().take_all();
    rt_.stop();
    runtime::Runtime::set_global(nullptr);
  }

  template <class T>
  T run(awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(rt_.io_executor(), std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return fut.get();
  }

  runtime::Runtime rt_;
};

inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct MockRequest {
  std::string head;  // request line and headers
  std::string body;
};

// A request as a mock saw it: method, target, headers (names lower-cased, in order), body.
struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) {
        return v;
      }
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first == name) {
        return true;
      }
    }
    return false;
  }
};

inline SeenRequest parse_mock_request(const MockRequest& req) {
  SeenRequest out;
  std::size_t line_end = req.head.find("\r\n");
  const std::string line = req.head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  out.method = line.substr(0, sp1);
  out.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < req.head.size()) {
    const auto end = req.head.find("\r\n", pos);
    const std::string h = req.head.substr(pos, end - pos);
    pos = end == std::string::npos ? req.head.size() : end + 2;
    const auto colon = h.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string name = h.substr(0, colon);
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = req.body;
  return out;
}

// Serves every connection with `handler`, which writes the whole raw answer. The accept loop and
// the connections share the mock's state, so a connection or an accept that completes after the
// mock is gone touches nothing freed; the acceptor is only used on its strand.
class MockUpstream {
 public:
  using Handler = std::function<awaitable<void>(tcp::socket&, const MockRequest&)>;

  MockUpstream(runtime::Runtime& rt, Handler handler)
      : state_(std::make_shared<State>(rt, std::move(handler))) {
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
  }
  ~MockUpstream() {
    asio::post(state_->strand, [state = state_] {
      boost::system::error_code ec;
      state->acceptor.close(ec);
    });
  }

  std::string url(std::string_view path = "/v1/messages") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests() const { return state_->requests.load(); }
  int connections() const { return state_->connections.load(); }
  std::string last_head() const {
    std::lock_guard lock(state_->mu);
    return state_->last_head;
  }
  std::string last_body() const {
    std::lock_guard lock(state_->mu);
    return state_->last_body;
  }

 private:
  struct State {
    State(runtime::Runtime& rt, Handler h)
        : io(rt.io_executor()),
          strand(asio::make_strand(io)),
          acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          handler(std::move(h)) {}
    asio::any_io_executor io;
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    Handler handler;
    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    mutable std::mutex mu;
    std::string last_head;
    std::string last_body;
  };

  static awaitable<void> accept_loop(std::shared_ptr<State> state) {
    while (state->acceptor.is_open()) {
      auto [ec, sock] =
          co_await state->acceptor.async_accept(state->io, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      ++state->connections;
      asio::co_spawn(state->io, serve(state, std::move(sock)), asio::detached);
    }
  }

  static awaitable<void> serve(std::shared_ptr<State> state, tcp::socket sock) {
    try {
      asio::streambuf buf;
      while (true) {
        std::size_t n = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::use_awaitable);
        std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        MockRequest req;
        req.head = all.substr(0, n);
        buf.consume(n);
        std::size_t length = 0;
        std::string lower = req.head;
        for (char& c : lower) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (auto p = lower.find("content-length:"); p != std::string::npos) {
          length = std::stoul(lower.substr(p + 15));
        }
        while (buf.size() < length) {
          co_await asio::async_read(sock, buf, asio::transfer_at_least(1), asio::use_awaitable);
        }
        req.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
        buf.consume(length);
        {
          std::lock_guard lock(state->mu);
          state->last_head = req.head;
          state->last_body = req.body;
        }
        ++state->requests;
        co_await state->handler(sock, req);
      }
    } catch (...) {
    }
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

inline awaitable<void> write_all(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

inline std::string json_answer(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" +
         std::string(body);
}

// A one-word Chat Completions answer whose id is "c" and `n`: streamed when the request's body
// asks for a stream, one JSON body otherwise.
inline std::string small_chat_answer(const MockRequest& req, std::size_t n) {
  const std::string id = "c" + std::to_string(n);
  if (req.body.find(R"("stream":true)") != std::string::npos) {
    const std::string events =
        "data: {\"id\":\"" + id +
        "\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"},"
        "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}"
        "\n\ndata: [DONE]\n\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
           std::to_string(events.size()) + "\r\n\r\n" + events;
  }
  return json_answer(R"({"id":")" + id +
                     R"(","object":"chat.completion","model":"m","choices":[{"index":0,)"
                     R"("message":{"role":"assistant","content":"x"},"finish_reason":"stop"}],)"
                     R"("usage":{"prompt_tokens":1,"completion_tokens":1}})");
}

}  // namespace tallowby::proxy::testing
