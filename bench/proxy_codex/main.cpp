// Cost of the local proxy on the Codex Responses road and on the Claude road whose Chat
// upstream streams although one JSON answer was asked for (the events gathered into one
// Anthropic message). A child process runs a mock upstream and a keep-alive load client; the
// proxy runs in this process over a temporary database with usage logging on. Each case runs
// against the mock directly and through the proxy at 1 and 32 connections; printed: req/s,
// p50/p99 and the added p50/p99, then the proxy's peak RSS, and the memory a whole body takes
// once parsed and converted, as a multiple of its size (the factor the proxy reserves).
//
//   bench_proxy_codex [scale]   (default 1: 4000 small, 1000 large, 1000 stream requests per case)
//   BENCH_ROAD=chat runs the Codex to Chat Completions road instead (chat_road.cpp).
//   BENCH_ROAD=stages runs that road's stream stages in process, for callgrind.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chat_road.hpp"
#include "common/accept.hpp"
#include "common/heap.hpp"
#include "common/http_load.hpp"
#include "common/proxy_run.hpp"
#include "common/road.hpp"
#include "common/stream_bodies.hpp"
#include "core/runtime.hpp"
#include "database/database.hpp"
#include "platform/malloc_arenas.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/handlers/sse_aggregate.hpp"
#include "proxy/upstream_body.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace tallowby;
using tallowby::bench::factor_of;

namespace {

std::string responses_json(std::size_t text_bytes) {
  return fmt::format(
      R"({{"id":"resp_b","object":"response","model":"gpt-up","status":"completed","output":[{{"type":"message","id":"m1","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}],"usage":{{"input_tokens":100,"output_tokens":20,"total_tokens":120}}}})",
      std::string(text_bytes, 'a'));
}

// Chat Completions chunks without an event-stream content type.
std::string unlabelled_chat_sse(int events) {
  std::string out;
  for (int i = 0; i < events; ++i) {
    out += fmt::format(
        "data: {{\"id\":\"chatcmpl-b\",\"model\":\"chat-up\",\"choices\":[{{\"index\":0,"
        "\"delta\":{{\"content\":\"token {} \"}}}}]}}\n\n",
        i);
  }
  out +=
      "data: {\"id\":\"chatcmpl-b\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":"
      "\"stop\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":200}}\n\ndata: [DONE]\n\n";
  return out;
}

std::string responses_request(std::size_t pad, bool stream) {
  return fmt::format(R"({{"model":"gpt-bench",{}"input":"{}"}})", stream ? "\"stream\":true," : "",
                     std::string(pad, 'q'));
}

std::string claude_request() {
  return R"({"model":"claude-bench","max_tokens":256,"messages":[{"role":"user","content":"hi"}]})";
}

struct Answers {
  std::string small, large, sse, chat_sse;
};

asio::awaitable<void> serve_upstream(tcp::socket sock, std::shared_ptr<const Answers> answers) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    if (req.target().find("chat/completions") != std::string_view::npos ||
        req.target().find("messages") != std::string_view::npos) {
      res.set(http::field::content_type, "application/json");
      res.body() = answers->chat_sse;
    } else if (req.body().find("\"stream\":true") != std::string::npos) {
      res.set(http::field::content_type, "text/event-stream");
      res.body() = answers->sse;
    } else {
      res.set(http::field::content_type, "application/json");
      res.body() = req.body().size() > 100 * 1024 ? answers->large : answers->small;
    }
    res.keep_alive(true);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      co_return;
    }
  }
}

int child_main(int to_parent, int from_parent, int scale) {
  runtime::Runtime rt(2, 2);
  tcp::acceptor acc(rt.io(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto answers =
      std::make_shared<const Answers>(Answers{responses_json(800), responses_json(200 * 1024),
                                              bench::responses_sse(200), unlabelled_chat_sse(200)});
  bench::accept_forever(acc,
                        [answers](tcp::socket s) { return serve_upstream(std::move(s), answers); });
  std::uint16_t up = acc.local_endpoint().port();
  std::uint16_t proxy = 0;
  if (write(to_parent, &up, sizeof up) != sizeof up ||
      read(from_parent, &proxy, sizeof proxy) != sizeof proxy) {
    return 1;
  }
  // The targets of the Anthropic road: at one connection the proxy adds at most 0.2 ms to the
  // p50 of the small cases and 3 ms at 200 KB.
  const bench::RoadCase cases[] = {
      {"Responses 1KB JSON", "/v1/responses", "/v1/responses", responses_request(900, false),
       4000 * scale, 0.2},
      {"Responses 200KB JSON", "/v1/responses", "/v1/responses",
       responses_request(200 * 1024, false), 1000 * scale, 3.0},
      {"Responses SSE 200", "/v1/responses", "/v1/responses", responses_request(900, true),
       1000 * scale, 0.2},
      {"Claude gathered 200", "/v1/chat/completions", "/v1/messages", claude_request(),
       1000 * scale, 0.2},
  };
  bench::run_road_cases(up, proxy, cases);
  return 0;
}

void print_memory_factors() {
  struct Row {
    const char* name;
    double factor;
  };
  auto parse_only = [](std::string_view body, auto mark) {
    auto v = json::parse(body);
    mark();
  };
  auto gather_and_convert = [](std::string_view body, auto mark) {
    auto chat = proxy::handlers::aggregate_chat_sse(body);
    mark();
    if (chat) {
      proxy::converters::DropTally dropped;
      auto answer = proxy::converters::chat_response_to_anthropic(*chat, std::nullopt, dropped);
      mark();
    }
  };
  std::string many_members = "{\"items\":[";
  for (int i = 0; i < 20000; ++i) {
    many_members += fmt::format("{}{{\"type\":\"t\",\"n\":{},\"ok\":true}}", i ? "," : "", i);
  }
  many_members += "]}";
  const std::string large = responses_json(200 * 1024);
  const std::string gathered = unlabelled_chat_sse(200);
  const Row rows[] = {
      {"Responses answer 200KB, parsed", factor_of(large, parse_only)},
      {"Responses answer 1KB, parsed", factor_of(responses_json(800), parse_only)},
      {"object-heavy body 500KB, parsed", factor_of(many_members, parse_only)},
      {"Chat 200 events, gathered + converted", factor_of(gathered, gather_and_convert)},
  };
  double worst = 0;
  for (const Row& r : rows) {
    fmt::print("memory factor {:<38} {:>6.2f} x body\n", r.name, r.factor);
    worst = std::max(worst, r.factor);
  }
  fmt::print("largest measured factor {:.2f}; reserved per parsed body: {} x body\n", worst,
             proxy::kParsedBodyFactor);
}

}  // namespace

int main(int argc, char** argv) {
  platform::limit_malloc_arenas();
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  if (const char* road = std::getenv("BENCH_ROAD"); road && std::string_view(road) == "chat") {
    return tallowby::bench::codex_chat_road_main(scale);
  }
  if (const char* road = std::getenv("BENCH_ROAD"); road && std::string_view(road) == "stages") {
    return tallowby::bench::stream_stages_main(scale);
  }
  const auto run = bench::run_proxy_for_child(
      child_main, scale, "proxy-codex", [](database::Database& db, const std::string& mock_url) {
        models::Provider codex;
        codex.id = "codex1";
        codex.name = "Bench Responses";
        codex.settings_config =
            json::Value{{"base_url", mock_url + "/v1"}, {"apiKey", "sk-bench-0123"}};
        models::Provider claude;
        claude.id = "claude1";
        claude.name = "Bench Chat";
        claude.settings_config = json::Value::object();
        claude.settings_config["env"]["ANTHROPIC_BASE_URL"] = mock_url;
        claude.settings_config["env"]["ANTHROPIC_API_KEY"] = "sk-bench-key-0123456789";
        claude.settings_config["api_format"] = "openai_chat";
        return bench::store_current(db, models::AppType::Codex, codex) &&
               bench::store_current(db, models::AppType::Claude, claude);
      });
  if (!run) {
    return 1;
  }
  fmt::print("proxy peak RSS (VmHWM): {:.1f} MiB (target 100 MiB)\n", run->peak_rss_mib);
  print_memory_factors();
  return run->child_status;
}
