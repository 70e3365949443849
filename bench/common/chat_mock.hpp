#pragma once
// A Chat Completions upstream for the proxy benchmarks: texts of a given size, one Chat answer or
// a 200-event Chat stream of about 1 KB or 200 KB, and the keep-alive server that picks among
// them (a streamed request gets a stream, a request over 100 KB the large answer). Every answer
// carries its own id, so that each leaves its own request-log row.

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>

#include "common/accept.hpp"
#include "common/proxy_probe.hpp"
#include "core/json.hpp"
#include "core/json_members.hpp"
#include "core/runtime.hpp"
#include "proxy/claude_code_request.hpp"

namespace tallowby::bench {

using ::tallowby::testing::mixed_text;

// One Chat answer; "{ID}" is replaced per answer.
inline std::string chat_answer(std::size_t text_bytes) {
  using json::make_object;
  json::Value message =
      make_object({{"role", "assistant"}, {"content", mixed_text(text_bytes, 3)}});
  json::Value choice = make_object({{"index", 0}, {"message", message}, {"finish_reason", "stop"}});
  return json::dump_compact(
      make_object({{"id", "chatcmpl-{ID}"},
                   {"object", "chat.completion"},
                   {"model", "deepseek-chat"},
                   {"choices", json::Value::array({choice})},
                   {"usage", make_object({{"prompt_tokens", 1200}, {"completion_tokens", 300}})}}));
}

// `events` content chunks of `event_text` bytes, the finish chunk, the usage chunk, [DONE].
inline std::string chat_stream(int events, std::size_t event_text) {
  using json::make_object;
  std::string out;
  auto data = [&](const json::Value& chunk) {
    out += "data: ";
    json::append_compact(out, chunk);
    out += "\n\n";
  };
  for (int i = 0; i < events; ++i) {
    json::Value delta = make_object({{"content", mixed_text(event_text, i)}});
    data(make_object(
        {{"id", "chatcmpl-{ID}"},
         {"model", "deepseek-chat"},
         {"choices", json::Value::array({make_object({{"index", 0}, {"delta", delta}})})}}));
  }
  data(make_object({{"id", "chatcmpl-{ID}"},
                    {"choices", json::Value::array({make_object({{"index", 0},
                                                                 {"delta", json::Value::object()},
                                                                 {"finish_reason", "stop"}})})}}));
  data(make_object({{"id", "chatcmpl-{ID}"},
                    {"choices", json::Value::array()},
                    {"usage", make_object({{"prompt_tokens", 900}, {"completion_tokens", 450}})}}));
  out += "data: [DONE]\n\n";
  return out;
}

struct ChatAnswers {
  std::string small_json = chat_answer(800);
  std::string large_json = chat_answer(200 * 1024);
  std::string small_sse = chat_stream(200, 4);
  std::string large_sse = chat_stream(200, 1000);
};

// Serves one keep-alive connection until the peer closes it.
inline boost::asio::awaitable<void> serve_chat(boost::asio::ip::tcp::socket sock,
                                               std::shared_ptr<const ChatAnswers> answers) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  static std::atomic<std::uint64_t> answer_id{0};
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] =
        co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    const std::string& body = parser.get().body();
    const bool large = body.size() > 100 * 1024;
    http::response<http::string_body> res{http::status::ok, 11};
    if (body.find("\"stream\":true") != std::string::npos) {
      res.set(http::field::content_type, "text/event-stream");
      res.body() = large ? answers->large_sse : answers->small_sse;
    } else {
      res.set(http::field::content_type, "application/json");
      res.body() = large ? answers->large_json : answers->small_json;
    }
    const std::string id = std::to_string(++answer_id);
    for (auto at = res.body().find("{ID}"); at != std::string::npos;
         at = res.body().find("{ID}", at)) {
      res.body().replace(at, 4, id);
    }
    res.keep_alive(true);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      co_return;
    }
  }
}

// The child half of a Chat road: the mock on two threads (giving `answers`, the default ones when
// null) reports its port to the parent, waits for the proxy's, then runs
// `road(upstream_port, proxy_port)` (or `road(upstream_port, proxy_port, probe)` with a probe of
// the proxy's own figures) and returns its status.
template <typename Road>
int serve_chat_and_run(int to_parent, int from_parent, Road road,
                       std::shared_ptr<const ChatAnswers> answers = nullptr) {
  using tcp = boost::asio::ip::tcp;
  runtime::Runtime rt(2, 2);
  tcp::acceptor acc(rt.io(), {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  if (!answers) {
    answers = std::make_shared<const ChatAnswers>();
  }
  accept_forever(acc, [answers](tcp::socket s) { return serve_chat(std::move(s), answers); });
  const std::uint16_t up = acc.local_endpoint().port();
  std::uint16_t proxy = 0;
  if (write(to_parent, &up, sizeof up) != sizeof up ||
      read(from_parent, &proxy, sizeof proxy) != sizeof proxy) {
    return 1;
  }
  if constexpr (std::is_invocable_v<Road, std::uint16_t, std::uint16_t, const ProxyProbe&>) {
    return road(up, proxy, ProxyProbe(to_parent, from_parent));
  } else {
    return road(up, proxy);
  }
}

}  // namespace tallowby::bench
