// The streamed answer's work inside the proxy on four roads, without sockets: the upstream's
// 200-event stream in 16 KiB pieces (as the upstream clients hand it over) goes through the
// handler's own stream chain (converters, repairs, the monitor with its usage collector and
// the client's model written back) and is drained as the server drains it. No clock or network
// inside the work, so instruction counts (callgrind) compare two builds where the timings of a
// loaded machine cannot. Printed per road: time per stream, the bytes and chunks handed to the
// server, and a fingerprint of the bytes (the same in two builds that send the same answer).
//
//   bench_stream_roads [rounds]   (default 200 streams per road; the 200 KB roads run a tenth)
//   BENCH_CASE=<part of a road name> runs the matching roads only.
//   BENCH_DUMP=<file> appends every byte sent to the file (for reading what a road sends).

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/chat_mock.hpp"
#include "common/stream_bodies.hpp"
#include "database/database.hpp"
#include "proxy/codex_chat_history.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/responses_repairs.hpp"
#include "proxy/handlers/responses_roads.hpp"
#include "proxy/handlers/sse_aggregate.hpp"
#include "proxy/response_processor.hpp"

namespace tallowby::bench {
namespace {

namespace asio = boost::asio;
using proxy::BodyItem;
using proxy::ByteStream;
using proxy::ClientResponse;
using proxy::ProxyResult;
using proxy::UpstreamResponse;

ByteStream pieces_of(const std::string& body) {
  auto at = std::make_shared<std::size_t>(0);
  return [&body, at]() -> awaitable<std::optional<BodyItem>> {
    if (*at >= body.size()) {
      co_return std::nullopt;
    }
    const std::size_t n = std::min<std::size_t>(16 * 1024, body.size() - *at);
    BodyItem piece(body.substr(*at, n));
    *at += n;
    co_return piece;
  };
}

UpstreamResponse event_stream_response(const std::string& body) {
  UpstreamResponse r;
  r.status = 200;
  r.headers = {{"content-type", "text/event-stream"}};
  r.body.stream = pieces_of(body);
  return r;
}

struct Totals {
  std::size_t bytes = 0;
  std::size_t chunks = 0;
  // Of the bytes sent, in order and whatever their cut into chunks.
  std::uint64_t fingerprint = 0;
  std::string held;  // the bytes not yet fingerprinted (under eight)
  void add(std::string_view s) {
    bytes += s.size();
    ++chunks;
    held.append(s);
    std::size_t at = 0;
    for (; at + 8 <= held.size(); at += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, held.data() + at, 8);
      fingerprint = (fingerprint ^ w) * 0x9E3779B97F4A7C15ull;
      fingerprint ^= fingerprint >> 29;
    }
    held.erase(0, at);
  }
  std::uint64_t digest() const {
    std::uint64_t w = 0;
    std::memcpy(&w, held.data(), held.size());
    return (fingerprint ^ w ^ held.size()) * 0x9E3779B97F4A7C15ull;
  }
};

awaitable<void> drain(ProxyResult<ClientResponse> answer, Totals& totals) {
  if (!answer) {
    fmt::print(stderr, "road failed: {}\n", answer.error().display());
    std::exit(1);
  }
  if (auto* text = std::get_if<std::string>(&answer->body)) {
    totals.add(*text);
    co_return;
  }
  ByteStream body = std::move(std::get<ByteStream>(answer->body));
  while (auto item = co_await body()) {
    if (!item->has_value()) {
      fmt::print(stderr, "stream failed: {}\n", item->error());
      std::exit(1);
    }
    totals.add(**item);
    static const char* const dump = std::getenv("BENCH_DUMP");
    if (dump != nullptr) {
      if (FILE* f = std::fopen(dump, "a")) {
        std::fwrite((*item)->data(), 1, (*item)->size(), f);
        std::fclose(f);
      }
    }
  }
}

struct Road {
  const char* name;
  std::string upstream;
  // One answer of the road to `response`, as its handler builds it.
  std::function<awaitable<ProxyResult<ClientResponse>>(UpstreamResponse)> answer;
};

}  // namespace
}  // namespace tallowby::bench

int main(int argc, char** argv) {
  using namespace tallowby;
  using namespace tallowby::bench;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto db = database::Database::open_in_memory();
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().display());
    return 1;
  }
  proxy::ResponseServices services;
  services.db = &*db;
  services.usage_logging_enabled = [] { return std::optional<bool>(true); };
  // The usage rows are built (their parse is the collector's work) but not written.
  services.spawn = [](awaitable<void>) {};
  proxy::ResponseContext claude;
  claude.provider_id = "p1";
  claude.app_id = "claude";
  claude.request_model = "claude-bench";
  claude.log_tag = "Claude";
  proxy::ResponseContext codex = claude;
  codex.app_id = "codex";
  codex.request_model = "gpt-bench";
  codex.log_tag = "Codex";
  auto history = std::make_shared<proxy::CodexChatHistory>();
  const ChatAnswers chat;

  std::vector<Road> roads = {
      {"Claude -> Anthropic", bench::anthropic_sse(200, "msg_s1"),
       [&](UpstreamResponse r) {
         return proxy::process_upstream_response(std::move(r), claude, services,
                                                 proxy::usage::kAnthropicUsage, nullptr, true);
       }},
      {"Claude -> Chat", chat.small_sse,
       [&](UpstreamResponse r) {
         proxy::handlers::ConvertedRequest request;
         request.api_format = "openai_chat";
         request.stream = true;
         return proxy::handlers::respond_converted(std::move(r), claude, services,
                                                   std::move(request), nullptr);
       }},
      {"Codex -> Responses", bench::responses_sse(200),
       [&](UpstreamResponse r) -> awaitable<ProxyResult<ClientResponse>> {
         // The road of a Responses provider that needs the late-arguments repair.
         proxy::MonitorConfig cfg = proxy::handlers::answer_monitor_config(codex, services);
         cfg.collector = proxy::start_stream_usage_collector(codex, services, r.status,
                                                             proxy::usage::kResponsesUsage);
         ClientResponse out;
         out.status = r.status;
         out.body = proxy::monitor_sse_stream(
             proxy::handlers::late_arguments_stream(proxy::upstream_body_stream(std::move(r.body))),
             std::move(cfg));
         co_return out;
       }},
      {"Codex -> Chat", chat.small_sse,
       [&](UpstreamResponse r) {
         proxy::handlers::ChatRoadRequest request{
             proxy::converters::build_tool_context(json::Value::object()), history,
             std::optional<std::string>("bench")};
         return proxy::handlers::responses_chat_road(std::move(r), codex, services, nullptr, true,
                                                     std::move(request));
       }},
      {"Claude gathered (Chat)", chat.small_sse,
       [&](UpstreamResponse r) -> awaitable<ProxyResult<ClientResponse>> {
         // The JSON road's gathering of a Chat stream sent for a JSON request.
         auto gathered = proxy::handlers::aggregate_chat_sse(r.body.buffered);
         if (!gathered) {
           co_return std::unexpected(std::move(gathered.error()));
         }
         ClientResponse out;
         out.body = json::dump_compact(*gathered);
         co_return out;
       }},
  };
  // The Chat roads again with the 200 KB stream (about 1 KB of text per event).
  roads.push_back({"Claude 200KB -> Chat", chat.large_sse, roads[1].answer});
  roads.push_back({"Codex 200KB -> Chat", chat.large_sse, roads[3].answer});
  const char* only = std::getenv("BENCH_CASE");
  for (const Road& road : roads) {
    if (only != nullptr && std::string_view(road.name).find(only) == std::string_view::npos) {
      continue;
    }
    Totals totals;
    const bool large = std::string_view(road.name).find("200KB") != std::string_view::npos;
    const int streams = large ? std::max(1, rounds / 10) : rounds;
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto drive = [&]() -> awaitable<void> {
      for (int i = 0; i < streams; ++i) {
        UpstreamResponse r = event_stream_response(road.upstream);
        if (std::string_view(road.name).find("gathered") != std::string_view::npos) {
          r.body.stream = nullptr;
          r.body.buffered = road.upstream;
        }
        ProxyResult<ClientResponse> answer = co_await road.answer(std::move(r));
        co_await drain(std::move(answer), totals);
      }
    };
    asio::co_spawn(io, drive(), asio::detached);
    io.run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    fmt::print("{:<24} {:>8.4f} ms per stream, {} bytes in {} chunks, fingerprint {:016x}\n",
               road.name, took.count() / streams, totals.bytes / static_cast<std::size_t>(streams),
               totals.chunks / static_cast<std::size_t>(streams), totals.digest());
  }
  return 0;
}
