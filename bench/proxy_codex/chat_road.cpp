// Codex through the proxy to a Chat Completions provider (a Codex card of format "openai_chat"):
// requests in Codex's Responses shape (instructions, developer and user messages, function
// calls with their outputs, function tools, reasoning settings) of about 1 KB and 200 KB are
// converted to Chat requests, and the mock's Chat answers (one body, or a 200-event stream of
// about 1 KB or 200 KB) come back as a Responses object or Responses events. A child process
// runs the mock and a keep-alive load client; the proxy runs in this process over a temporary
// database file with usage logging on. Printed per case and connection count: req/s and p50/p99
// direct to the mock and through the proxy, the added p50/p99 with its target; then the proxy's
// peak RSS, the rows it wrote, and the heap one whole body holds once parsed and converted, as a
// multiple of its size, beside the factor the proxy reserves per parsed body.
//
//   BENCH_ROAD=chat bench_proxy_codex [scale]   (default 1: 2000 small, 200 large requests per
//                                               case)

#include "chat_road.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/chat_mock.hpp"
#include "common/heap.hpp"
#include "common/proxy_run.hpp"
#include "common/road.hpp"
#include "core/json_members.hpp"
#include "proxy/codex_chat_history.hpp"
#include "proxy/converters/chat_to_responses.hpp"
#include "proxy/converters/codex_chat_request.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/handlers/codex_streams.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::bench {
namespace {

using json::make_object;
using json::Value;

Value text_message(std::string_view role, std::string_view part_type, std::string text) {
  return make_object({{"type", "message"},
                      {"role", std::string(role)},
                      {"content", Value::array({make_object({{"type", std::string(part_type)},
                                                             {"text", std::move(text)}})})}});
}

// Codex's request shape; `scale` stretches every text (1: about 1 KB).
std::string codex_request(std::size_t scale, int tools, int turns, bool stream) {
  Value tool_list = Value::array();
  for (int i = 0; i < tools; ++i) {
    Value props = Value::object();
    props["command"] = make_object({{"type", "array"},
                                    {"items", make_object({{"type", "string"}})},
                                    {"description", mixed_text(20 * scale, i)}});
    props["workdir"] =
        make_object({{"type", "string"}, {"description", mixed_text(10 * scale, i)}});
    tool_list.push_back(
        make_object({{"type", "function"},
                     {"name", fmt::format("tool_{}", i)},
                     {"description", mixed_text(50 * scale, i)},
                     {"strict", false},
                     {"parameters", make_object({{"type", "object"},
                                                 {"properties", props},
                                                 {"required", Value::array({"command"})},
                                                 {"additionalProperties", false}})}}));
  }
  Value input = Value::array();
  input.push_back(text_message("developer", "input_text", mixed_text(40 * scale, 1)));
  for (int t = 0; t < turns; ++t) {
    input.push_back(text_message("user", "input_text", mixed_text(40 * scale, t)));
    const std::string call_id = fmt::format("call_{}", t);
    input.push_back(make_object(
        {{"type", "function_call"},
         {"name", "tool_0"},
         {"arguments",
          json::dump_compact(make_object(
              {{"command", Value::array({"bash", "-lc", mixed_text(10 * scale, t)})}}))},
         {"call_id", call_id}}));
    input.push_back(make_object({{"type", "function_call_output"},
                                 {"call_id", call_id},
                                 {"output", mixed_text(80 * scale, t)}}));
    input.push_back(text_message("assistant", "output_text", mixed_text(30 * scale, t)));
  }
  return json::dump_compact(
      make_object({{"model", "gpt-5-codex"},
                   {"instructions", mixed_text(60 * scale, 2)},
                   {"input", input},
                   {"tools", tool_list},
                   {"tool_choice", "auto"},
                   {"parallel_tool_calls", false},
                   {"reasoning", make_object({{"effort", "medium"}, {"summary", "auto"}})},
                   {"store", false},
                   {"stream", stream},
                   {"include", Value::array({"reasoning.encrypted_content"})},
                   {"prompt_cache_key", "bench-session-0001"}}));
}

const std::string& small_request(bool stream) {
  static const std::string json = codex_request(1, 1, 1, false);
  static const std::string sse = codex_request(1, 1, 1, true);
  return stream ? sse : json;
}

const std::string& large_request(bool stream) {
  static const std::string json = codex_request(18, 20, 45, false);
  static const std::string sse = codex_request(18, 20, 45, true);
  return stream ? sse : json;
}

int codex_chat_child(int to_parent, int from_parent, int scale) {
  return serve_chat_and_run(to_parent, from_parent, [scale](std::uint16_t up, std::uint16_t proxy) {
    constexpr const char* kDirect = "/v1/chat/completions";
    constexpr const char* kProxied = "/v1/responses";
    const RoadCase cases[] = {
        {"1KB JSON", kDirect, kProxied, small_request(false), 2000 * scale, 0.5},
        {"1KB SSE", kDirect, kProxied, small_request(true), 2000 * scale, 0.5},
        {"200KB JSON", kDirect, kProxied, large_request(false), 200 * scale, 10},
        {"200KB SSE", kDirect, kProxied, large_request(true), 200 * scale, 10},
    };
    fmt::print("Codex -> Chat Completions road (request bytes: {}, {})\n", cases[0].body.size(),
               cases[2].body.size());
    return run_road_cases(up, proxy, cases) ? 0 : 2;
  });
}

// The heap one body of the road holds once parsed and converted, over its size.
void print_memory_factors() {
  auto request_to_chat = [](std::string_view body, auto mark) {
    auto request = json::parse(body);
    mark();
    if (request) {
      proxy::converters::DropTally dropped;
      auto chat =
          proxy::converters::responses_to_chat_request(std::move(*request), nullptr, true, dropped);
      mark();
    }
  };
  auto answer_to_responses = [](std::string_view body, auto mark) {
    auto chat = json::parse(body);
    mark();
    if (chat) {
      auto answer = proxy::converters::chat_response_to_responses(
          std::move(*chat), proxy::converters::build_tool_context(json::Value::object()));
      mark();
    }
  };
  const ChatAnswers answers;
  struct Row {
    const char* name;
    double factor;
  };
  const Row rows[] = {
      {"Codex request 200KB, parsed + to Chat", factor_of(large_request(false), request_to_chat)},
      {"Codex request 1KB, parsed + to Chat", factor_of(small_request(false), request_to_chat)},
      {"Chat answer 200KB, parsed + to Responses",
       factor_of(answers.large_json, answer_to_responses)},
      {"Chat answer 1KB, parsed + to Responses",
       factor_of(answers.small_json, answer_to_responses)},
  };
  double worst = 0;
  for (const Row& r : rows) {
    fmt::print("memory factor {:<42} {:>6.2f} x body\n", r.name, r.factor);
    worst = std::max(worst, r.factor);
  }
  fmt::print("largest measured factor {:.2f}; reserved per parsed body: {} x body{}\n", worst,
             proxy::kParsedBodyFactor, worst <= proxy::kParsedBodyFactor ? "" : " (exceeded!)");
}

// The stream road's work inside the proxy without sockets: the mock's Chat stream in 16 KiB
// pieces, converted to Responses events and passed through the chat-history recorder, drained
// as the server drains it. No clock or network inside, so instruction counts (callgrind)
// compare two builds where the timings of the loaded machine cannot.
void run_stream_stages(const std::string& upstream, int rounds, std::size_t& out_bytes,
                       std::size_t& out_items) {
  boost::asio::io_context io;
  auto history = std::make_shared<proxy::CodexChatHistory>();
  auto drive = [&]() -> boost::asio::awaitable<void> {
    for (int r = 0; r < rounds; ++r) {
      auto at = std::make_shared<std::size_t>(0);
      proxy::ByteStream pieces = [&upstream, at]() -> awaitable<std::optional<proxy::BodyItem>> {
        if (*at >= upstream.size()) {
          co_return std::nullopt;
        }
        const std::size_t n = std::min<std::size_t>(16 * 1024, upstream.size() - *at);
        proxy::BodyItem piece(upstream.substr(*at, n));
        *at += n;
        co_return piece;
      };
      proxy::ByteStream converted = proxy::handlers::chat_to_responses_byte_stream(
          std::move(pieces), proxy::converters::build_tool_context(json::Value::object()));
      proxy::ByteStream recorded = proxy::record_chat_stream_history(
          std::move(converted), history, std::optional<std::string>("bench"));
      while (auto item = co_await recorded()) {
        out_bytes += item->has_value() ? (*item)->size() : 0;
        ++out_items;
      }
    }
  };
  boost::asio::co_spawn(io, drive(), boost::asio::detached);
  io.run();
}

}  // namespace

int stream_stages_main(int scale) {
  const ChatAnswers answers;
  struct Case {
    const char* name;
    const std::string& body;
    int rounds;
  };
  const Case cases[] = {{"1KB SSE (200 events)", answers.small_sse, 200 * scale},
                        {"200KB SSE (200 events)", answers.large_sse, 20 * scale}};
  for (const Case& c : cases) {
    std::size_t bytes = 0, items = 0;
    const auto start = std::chrono::steady_clock::now();
    run_stream_stages(c.body, c.rounds, bytes, items);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    fmt::print("stream stages {:<24} {:>8.3f} ms per stream, {} bytes in {} chunks out\n", c.name,
               took.count() / c.rounds, bytes / static_cast<std::size_t>(c.rounds),
               items / static_cast<std::size_t>(c.rounds));
  }
  return 0;
}

int codex_chat_road_main(int scale) {
  const auto run = run_proxy_for_child(codex_chat_child, scale, "codex-chat-road",
                                       [](database::Database& db, const std::string& mock_url) {
                                         models::Provider p;
                                         p.id = "codex-chat";
                                         p.name = "Chat upstream";
                                         p.settings_config =
                                             make_object({{"base_url", mock_url + "/v1"},
                                                          {"apiKey", "sk-bench-key-0123456789"},
                                                          {"api_format", "openai_chat"}});
                                         return store_current(db, models::AppType::Codex, p);
                                       });
  if (!run) {
    return 1;
  }
  fmt::print("proxy peak RSS (VmHWM): {:.1f} MiB (target 100); request-log rows written: {}\n",
             run->peak_rss_mib, run->log_rows);
  print_memory_factors();
  return run->child_status != 0 ? run->child_status : (run->peak_rss_mib <= 100.0 ? 0 : 2);
}

}  // namespace tallowby::bench
