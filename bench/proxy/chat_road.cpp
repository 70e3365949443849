// Claude Code through the proxy to a Chat Completions provider: requests in Claude Code's shape
// (system array, tools, tool calls and results) of about 1 KB and 200 KB are converted to Chat
// requests, and the mock's Chat answers (one body, or a 200-event stream of about 1 KB or
// 200 KB) come back as Anthropic messages and events. A child process runs the mock and a
// keep-alive load client; the proxy runs in this process over a temporary database file with
// usage logging on. Printed per
// case and connection count: req/s and p50/p99 direct to the mock and through the proxy, the
// added p50/p99, and at the end the proxy's peak RSS and the rows it wrote.
//
//   BENCH_ROAD=chat bench_proxy [scale]   (default 1: 2000 small, 200 large requests per case)

#include "chat_road.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/child.hpp"
#include "common/http_load.hpp"
#include "common/proc_status.hpp"
#include "core/json_members.hpp"
#include "core/runtime.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "platform/credential_store.hpp"
#include "proxy/server.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json::Value;

std::atomic<std::uint64_t> g_answer_id{0};

std::string prose(std::size_t bytes, int seed) {
  static const char* const kWords[] = {"the",    "request", "returns", "\"value\"", "error\n",
                                       "config", "模型",    "naïve",   "path\\x",   "→"};
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += kWords[static_cast<std::size_t>(i * 7 + seed) % std::size(kWords)];
    s += ' ';
  }
  return s;
}

// Claude Code's request shape; `scale` stretches every text (1: about 1 KB).
std::string claude_request(std::size_t scale, int tools, int turns, bool stream) {
  Value system = Value::array();
  system.push_back(json::make_object(
      {{"type", "text"},
       {"text", "x-anthropic-billing-header: cc_version=2.1; cc_entrypoint=cli"}}));
  system.push_back(
      json::make_object({{"type", "text"},
                         {"text", prose(60 * scale, 1)},
                         {"cache_control", json::make_object({{"type", "ephemeral"}})}}));
  Value tool_list = Value::array();
  for (int i = 0; i < tools; ++i) {
    Value props = Value::object();
    props["path"] = json::make_object({{"type", "string"}, {"description", prose(20 * scale, i)}});
    tool_list.push_back(json::make_object(
        {{"name", fmt::format("Tool{}", i)},
         {"description", prose(60 * scale, i)},
         {"input_schema", json::make_object({{"type", "object"}, {"properties", props}})}}));
  }
  Value messages = Value::array();
  for (int t = 0; t < turns; ++t) {
    messages.push_back(json::make_object({{"role", "user"}, {"content", prose(40 * scale, t)}}));
    Value assistant = Value::array();
    assistant.push_back(json::make_object({{"type", "text"}, {"text", prose(30 * scale, t)}}));
    assistant.push_back(
        json::make_object({{"type", "tool_use"},
                           {"id", fmt::format("toolu_{}", t)},
                           {"name", "Tool0"},
                           {"input", json::make_object({{"path", prose(10 * scale, t)}})}}));
    messages.push_back(json::make_object({{"role", "assistant"}, {"content", assistant}}));
    Value result = Value::array();
    result.push_back(json::make_object({{"type", "tool_result"},
                                        {"tool_use_id", fmt::format("toolu_{}", t)},
                                        {"content", prose(80 * scale, t)}}));
    messages.push_back(json::make_object({{"role", "user"}, {"content", result}}));
  }
  Value r = json::make_object({{"model", "claude-sonnet-4-5"},
                               {"max_tokens", 32000},
                               {"system", system},
                               {"tools", tool_list},
                               {"messages", messages},
                               {"metadata", json::make_object({{"user_id", "user_bench"}})}});
  if (stream) {
    r["stream"] = true;
  }
  return json::dump_compact(r);
}

// One Chat answer; "{ID}" is replaced per answer so that every answer leaves its own row.
std::string chat_answer(std::size_t text_bytes) {
  Value message = json::make_object({{"role", "assistant"}, {"content", prose(text_bytes, 3)}});
  Value choice = json::make_object({{"index", 0}, {"message", message}, {"finish_reason", "stop"}});
  return json::dump_compact(json::make_object(
      {{"id", "chatcmpl-{ID}"},
       {"object", "chat.completion"},
       {"model", "deepseek-chat"},
       {"choices", Value::array({choice})},
       {"usage", json::make_object({{"prompt_tokens", 1200}, {"completion_tokens", 300}})}}));
}

std::string chat_stream(int events, std::size_t event_text) {
  std::string out;
  auto data = [&](const Value& chunk) {
    out += "data: ";
    json::append_compact(out, chunk);
    out += "\n\n";
  };
  for (int i = 0; i < events; ++i) {
    Value delta = json::make_object({{"content", prose(event_text, i)}});
    data(json::make_object(
        {{"id", "chatcmpl-{ID}"},
         {"model", "deepseek-chat"},
         {"choices", Value::array({json::make_object({{"index", 0}, {"delta", delta}})})}}));
  }
  data(json::make_object(
      {{"id", "chatcmpl-{ID}"},
       {"choices", Value::array({json::make_object(
                       {{"index", 0}, {"delta", Value::object()}, {"finish_reason", "stop"}})})}}));
  data(json::make_object(
      {{"id", "chatcmpl-{ID}"},
       {"choices", Value::array()},
       {"usage", json::make_object({{"prompt_tokens", 900}, {"completion_tokens", 450}})}}));
  out += "data: [DONE]\n\n";
  return out;
}

struct Answers {
  std::string small_json = chat_answer(800);
  std::string large_json = chat_answer(200 * 1024);
  std::string small_sse = chat_stream(200, 4);
  std::string large_sse = chat_stream(200, 1000);
};

// The mock: keep-alive; a streamed request gets a stream, a large request the large answer.
asio::awaitable<void> serve_chat(tcp::socket sock, std::shared_ptr<const Answers> answers) {
  beast::flat_buffer buf;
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
    const std::string id = std::to_string(++g_answer_id);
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

Figures load(std::uint16_t port, const std::string& body, int connections, int total) {
  return bench::load(port, "/v1/messages", body, connections, total,
                     {{"x-api-key", "PROXY_MANAGED"}});
}

int chat_child(int to_parent, int from_parent, int scale) {
  runtime::Runtime rt(2, 2);
  tcp::acceptor acc(rt.io(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto answers = std::make_shared<const Answers>();
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) {
            co_return;
          }
          s.set_option(tcp::no_delay(true));
          asio::co_spawn(acc.get_executor(), serve_chat(std::move(s), answers), asio::detached);
        }
      },
      asio::detached);
  const std::uint16_t up = acc.local_endpoint().port();
  std::uint16_t proxy = 0;
  if (write(to_parent, &up, sizeof up) != sizeof up ||
      read(from_parent, &proxy, sizeof proxy) != sizeof proxy) {
    return 1;
  }
  struct Case {
    const char* name;
    std::string body;
    int total;
    double target_ms;
  };
  const Case cases[] = {
      {"1KB JSON", claude_request(1, 1, 1, false), 2000 * scale, 0.5},
      {"1KB SSE", claude_request(1, 1, 1, true), 2000 * scale, 0.5},
      {"200KB JSON", claude_request(15, 20, 45, false), 200 * scale, 10},
      {"200KB SSE", claude_request(15, 20, 45, true), 200 * scale, 10},
  };
  fmt::print("Claude Code -> Chat Completions road (request bytes: {}, {})\n", cases[0].body.size(),
             cases[2].body.size());
  fmt::print("{:<12} {:>5} | {:>9} {:>8} {:>8} | {:>9} {:>8} {:>8} | {:>9} {:>9} {:>7}\n", "case",
             "conns", "direct/s", "p50 ms", "p99 ms", "proxy/s", "p50 ms", "p99 ms", "+p50 ms",
             "+p99 ms", "target");
  bool ok = true;
  for (const Case& c : cases) {
    for (int conns : {1, 32}) {
      load(up, c.body, conns, std::max(conns, c.total / 10));  // warm-up
      load(proxy, c.body, conns, std::max(conns, c.total / 10));
      const Figures d = load(up, c.body, conns, c.total);
      const Figures p = load(proxy, c.body, conns, c.total);
      const double added = p.p50_ms - d.p50_ms;
      const bool met = conns != 1 || added <= c.target_ms;
      ok = ok && met;
      fmt::print(
          "{:<12} {:>5} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.3f} "
          "{:>9.3f} {:>7}{}\n",
          c.name, conns, d.rps, d.p50_ms, d.p99_ms, p.rps, p.p50_ms, p.p99_ms, added,
          p.p99_ms - d.p99_ms, conns == 1 ? fmt::format("{}{}", c.target_ms, met ? "" : "!") : "",
          d.failures + p.failures ? fmt::format("  ({} failed)", d.failures + p.failures) : "");
      std::fflush(stdout);
    }
  }
  return ok ? 0 : 2;
}

}  // namespace

int chat_road_main(int scale) {
  auto link = bench::spawn_bench_child(chat_child, scale);
  if (!link) {
    return 1;
  }
  const std::uint16_t upstream_port = link->upstream_port;
  const auto home =
      std::filesystem::temp_directory_path() / fmt::format("bench-chat-road-{}", getpid());
  std::filesystem::create_directories(home);
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  runtime::Runtime rt(0);
  runtime::Runtime::set_global(&rt);
  // A database file as the program has: an in-memory one would count every row as proxy memory.
  auto db = database::Database::init({.file = home / "tallowby.db"});
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().display());
    return 1;
  }
  models::Provider p;
  p.id = "chat";
  p.name = "Chat upstream";
  p.settings_config = json::make_object(
      {{"env", json::make_object(
                   {{"ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", upstream_port)},
                    {"ANTHROPIC_API_KEY", "sk-bench-key-0123456789"}})},
       {"api_format", "openai_chat"}});
  if (!database::dao::save_provider(*db, models::AppType::Claude, p) ||
      !database::dao::set_current_provider_row(*db, models::AppType::Claude, p.id)) {
    fmt::print(stderr, "could not store the bench provider\n");
    return 1;
  }
  proxy::ProxyServerOptions opts;
  opts.home = home;
  proxy::ProxyServer server(proxy::ProxyServerConfig{"127.0.0.1", 0, true}, *db, rt, opts);
  auto info = server.start();
  if (!info) {
    fmt::print(stderr, "start: {}\n", info.error().display());
    return 1;
  }
  if (!link->send(info->port)) {
    return 1;
  }
  const int status = link->wait();
  (void)server.stop();  // writes the last queued usage rows
  std::int64_t rows = 0;
  if (auto conn = db->lock_conn()) {
    if (auto stmt = (*conn)->prepare("SELECT count(*) FROM proxy_request_logs");
        stmt && stmt->step().value_or(false)) {
      rows = stmt->row().get_i64(0).value_or(0);
    }
  }
  const double rss = proc_status_mib("VmHWM");
  fmt::print("proxy peak RSS (VmHWM): {:.1f} MiB (target 100); request-log rows written: {}\n", rss,
             rows);
  rt.stop();
  runtime::Runtime::set_global(nullptr);
  std::filesystem::remove_all(home);
  const int child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return child_status != 0 ? child_status : (rss <= 100.0 ? 0 : 2);
}

}  // namespace tallowby::bench
