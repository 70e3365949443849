// Cost of the local proxy on the Claude Messages road. A child process runs a mock upstream
// and a keep-alive load client; the proxy runs in this process over a temporary database file with
// usage logging on and automatic failover over three queued providers. Each case runs against
// the mock directly, through the proxy on the raw HTTP/1.1 client (the default for Anthropic
// providers) and through a second proxy forced onto the pooled client; printed: req/s, p50/p99,
// the added p50/p99 and the upstream connections each proxied run opened, then the proxy's peak
// RSS and the rows it wrote. A last case runs through a third proxy whose first queued provider
// refuses connections (its breaker never opens), and prints what the failover adds to each
// request.
//
//   BENCH_NO_FAILOVER=1 keeps the three providers queued but automatic failover off (the
//   current provider alone), for comparison.
//   BENCH_CASE=<part of a case name> and BENCH_CONNS=<1|32> run one case (no failover rows).
//   BENCH_RAW_ONLY=1 leaves out the pooled client's column (for profiling the raw road).
//   bench_proxy [scale] [nolog]   (default 1: 4000 small, 1000 large, 1000 stream requests per
//                                 case; "nolog" turns usage logging off for comparison)
//   BENCH_ROAD=chat runs the Claude Code to Chat Completions road instead (chat_road.cpp): 2 KB
//   and 200 KB requests, one answer or a stream, with the proxy's CPU per request, rows per
//   request and peak RSS of each run, every figure against its target ("met"/"missed").
//   BENCH_ROAD=managed runs a Copilot card and a ChatGPT (Codex OAuth) card on signed-in
//   accounts against keyed cards of the same format (managed_road.cpp): the added latency, the
//   token step's time per request, and one token renewal for 32 requests on an expired token.
//   BENCH_MEM_TRACE=1 prints where the proxy's resident memory lies (mapped files, jemalloc's
//   figures, the database connection's) at start, at its highs and at the end
//   (common/mem_trace.hpp); BENCH_MEM_SERIES=<file> adds a line every 100 ms there.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>
#include <sys/resource.h>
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

#include "chat_road.hpp"
#include "managed_road.hpp"
#include "common/accept.hpp"
#include "common/child.hpp"
#include "common/http_load.hpp"
#include "common/mem_trace.hpp"
#include "common/proc_status.hpp"
#include "common/proxy_probe.hpp"
#include "common/stream_bodies.hpp"
#include "core/runtime.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "platform/credential_store.hpp"
#include "platform/malloc_arenas.hpp"
#include "proxy/server.hpp"
#include "proxy/usage/logger.hpp"
#include "settings/settings_store.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tallowby;

namespace {

std::atomic<std::uint64_t> g_message_id{0};
// Usage logging is on (set before the child is forked, which reads it).
bool g_logging = true;
std::atomic<std::uint64_t> g_accepts{0};

// Each answer has its own message id, so that every one leaves its own request-log row.
std::string answer_json(std::size_t text_bytes) {
  return fmt::format(
      R"({{"id":"msg_b{{ID}}","type":"message","role":"assistant","model":"upstream-m","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","usage":{{"input_tokens":100,"output_tokens":20}}}})",
      std::string(text_bytes, 'a'));
}

std::string request_json(std::size_t pad, bool stream) {
  return fmt::format(
      R"({{"model":"claude-bench","max_tokens":256,{}"messages":[{{"role":"user","content":"{}"}}]}})",
      stream ? "\"stream\":true," : "", std::string(pad, 'q'));
}

// The mock upstream: every connection kept alive; the request picks the answer (a streamed
// request gets the event stream, a large one the large body).
asio::awaitable<void> serve_upstream(tcp::socket sock, std::shared_ptr<const std::string> small,
                                     std::shared_ptr<const std::string> large,
                                     std::shared_ptr<const std::string> sse) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    if (req.body().find("\"stream\":true") != std::string::npos) {
      res.set(http::field::content_type, "text/event-stream");
      res.body() = *sse;
    } else {
      res.set(http::field::content_type, "application/json");
      res.body() = req.body().size() > 100 * 1024 ? *large : *small;
    }
    const auto id = res.body().find("{ID}");
    res.body().replace(id, 4, std::to_string(++g_message_id));
    res.keep_alive(true);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      co_return;
    }
  }
}

using bench::Figures;

const std::vector<std::pair<std::string, std::string>> kHeaders = {
    {"x-api-key", "PROXY_MANAGED"}};

Figures load(std::uint16_t port, const std::string& target, const std::string& body,
             int connections, int total) {
  return bench::load(port, target, body, connections, total, kHeaders);
}

// The child: mock upstream plus the load client; reports the upstream port, waits for the
// proxy's, runs the cases and prints their lines.
int child_main(int to_parent, int from_parent, int scale) {
  runtime::Runtime rt(2, 2);
  tcp::acceptor acc(rt.io(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto small = std::make_shared<const std::string>(answer_json(800));
  auto large = std::make_shared<const std::string>(answer_json(200 * 1024));
  auto sse = std::make_shared<const std::string>(bench::anthropic_sse(200, "msg_s{ID}"));
  bench::accept_forever(acc, [small, large, sse](tcp::socket s) {
    g_accepts.fetch_add(1);
    return serve_upstream(std::move(s), small, large, sse);
  });
  std::uint16_t up = acc.local_endpoint().port();
  std::uint16_t proxy = 0;
  std::uint16_t pooled = 0;
  std::uint16_t refusing = 0;
  if (write(to_parent, &up, sizeof up) != sizeof up ||
      read(from_parent, &proxy, sizeof proxy) != sizeof proxy ||
      read(from_parent, &pooled, sizeof pooled) != sizeof pooled ||
      read(from_parent, &refusing, sizeof refusing) != sizeof refusing) {
    return 1;
  }
  // The rows each case left, asked of the proxy once its usage writers drained: every proxied
  // request must leave one.
  const bench::ProxyProbe probe(to_parent, from_parent);
  std::vector<std::string> short_of_rows;
  const auto rows_per_request = [&](std::int64_t before, std::size_t proxied,
                                    const std::string& name) {
    const std::int64_t rows = probe.ask('e').rows - before;
    const double per = proxied > 0 ? static_cast<double>(rows) / static_cast<double>(proxied) : 0;
    if (g_logging && (proxied == 0 || per < 1.0)) {
      short_of_rows.push_back(fmt::format("{} ({} rows for {} requests)", name, rows, proxied));
    }
    return per;
  };
  struct Case {
    const char* name;
    std::string body;
    int total;
  };
  const Case cases[] = {
      {"1KB JSON", request_json(900, false), 4000 * scale},
      {"200KB JSON", request_json(200 * 1024, false), 1000 * scale},
      {"SSE 200 events", request_json(900, true), 1000 * scale},
  };
  fmt::print(
      "{:<16} {:>5} | {:>9} {:>8} {:>8} | {:>25} {:>9} {:>9} {:>5} | {:>25} {:>9} {:>9} {:>5}\n",
      "", "", "direct", "", "", "raw client", "", "", "", "pooled client", "", "", "");
  fmt::print(
      "{:<16} {:>5} | {:>9} {:>8} {:>8} | {:>9} {:>7} {:>7} {:>9} {:>9} {:>5} | {:>9} {:>7} {:>7} "
      "{:>9} {:>9} {:>5}\n",
      "case", "conns", "req/s", "p50 ms", "p99 ms", "req/s", "p50", "p99", "+p50 ms", "+p99 ms",
      "up", "req/s", "p50", "p99", "+p50 ms", "+p99 ms", "up");
  // The last column of each line: request-log rows per proxied request (warm-ups included).
  const char* only_case = std::getenv("BENCH_CASE");
  const char* only_conns = std::getenv("BENCH_CONNS");
  const bool raw_only = std::getenv("BENCH_RAW_ONLY") != nullptr;
  for (const Case& c : cases) {
    if (only_case != nullptr &&
        std::string_view(c.name).find(only_case) == std::string_view::npos) {
      continue;
    }
    for (int conns : {1, 32}) {
      if (only_conns != nullptr && std::atoi(only_conns) != conns) {
        continue;
      }
      const std::int64_t rows_before = probe.ask('e').rows;
      std::size_t proxied = 0;
      load(up, "/v1/messages", c.body, conns, c.total / 10);  // warm-up
      proxied += load(proxy, "/v1/messages", c.body, conns, c.total / 10).count;
      if (!raw_only) {
        proxied += load(pooled, "/v1/messages", c.body, conns, c.total / 10).count;
      }
      // The mock directly, the raw client and the pooled one in turns; the upstream
      // connections each proxied road opened are counted over its turns.
      std::vector<bench::LoadTarget> targets = {{up, "/v1/messages", c.body},
                                                {proxy, "/v1/messages", c.body}};
      if (!raw_only) {
        targets.push_back({pooled, "/v1/messages", c.body});
      }
      std::vector<std::uint64_t> opened(targets.size(), 0);
      std::uint64_t accepts_before = g_accepts.load();
      const auto figures = bench::load_in_turns(
          targets, conns, c.total, bench::kLoadRounds, kHeaders, [&](std::size_t t) {
            const std::uint64_t now = g_accepts.load();
            opened[t] += now - accepts_before;
            accepts_before = now;
          });
      const Figures& d = figures[0];
      const Figures& r = figures[1];
      const Figures p = raw_only ? Figures{} : figures[2];
      const std::uint64_t r_up = opened[1];
      const std::uint64_t p_up = raw_only ? 0 : opened[2];
      proxied += r.count + p.count;
      const double per_request =
          rows_per_request(rows_before, proxied, fmt::format("{}, {} conns", c.name, conns));
      fmt::print(
          "{:<16} {:>5} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.0f} {:>7.3f} {:>7.3f} {:>9.3f} "
          "{:>9.3f} "
          "{:>5} | {:>9.0f} {:>7.3f} {:>7.3f} {:>9.3f} {:>9.3f} {:>5} | rows/req {:.3f}{}\n",
          c.name, conns, d.rps, d.p50_ms, d.p99_ms, r.rps, r.p50_ms, r.p99_ms, r.p50_ms - d.p50_ms,
          r.p99_ms - d.p99_ms, r_up, p.rps, p.p50_ms, p.p99_ms, p.p50_ms - d.p50_ms,
          p.p99_ms - d.p99_ms, p_up, per_request,
          d.failures + r.failures + p.failures
              ? fmt::format("  ({} failed)", d.failures + r.failures + p.failures)
              : "");
      std::fflush(stdout);
    }
  }
  // The same small request when the first provider refuses connections: the difference to the
  // healthy proxy is the failover's own cost (a refused connect, the breaker and health
  // bookkeeping, the replayed body).
  const std::string small_body = request_json(900, false);
  fmt::print("\n{:<24} {:>5} | {:>9} {:>8} {:>8} | {:>9} {:>8} {:>8} | {:>11} {:>11}\n",
             "first provider refuses", "conns", "healthy/s", "p50 ms", "p99 ms", "failover/s",
             "p50 ms", "p99 ms", "added p50", "added p99");
  for (int conns : {1, 32}) {
    if (only_case != nullptr || (only_conns != nullptr && std::atoi(only_conns) != conns)) {
      continue;
    }
    const int total = 2000 * scale;
    // The refusing proxy keeps no log: the rows are the healthy proxy's.
    const std::int64_t rows_before = probe.ask('e').rows;
    load(refusing, "/v1/messages", small_body, conns, total / 10);
    const bench::LoadTarget both[] = {{proxy, "/v1/messages", small_body},
                                      {refusing, "/v1/messages", small_body}};
    const auto figures = bench::load_in_turns(both, conns, total, bench::kLoadRounds, kHeaders);
    const Figures& h = figures[0];
    const Figures& f = figures[1];
    const double per_request = rows_per_request(
        rows_before, h.count, fmt::format("first provider refuses, {} conns", conns));
    fmt::print(
        "{:<24} {:>5} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>8.3f} ms "
        "{:>8.3f} ms | rows/req {:.3f}{}\n",
        "1KB JSON", conns, h.rps, h.p50_ms, h.p99_ms, f.rps, f.p50_ms, f.p99_ms,
        f.p50_ms - h.p50_ms, f.p99_ms - h.p99_ms, per_request,
        h.failures + f.failures ? fmt::format("  ({} failed)", h.failures + f.failures) : "");
    std::fflush(stdout);
  }
  if (!short_of_rows.empty()) {
    fmt::print("\nFAILED: fewer request-log rows than proxied requests in {}\n",
               fmt::join(short_of_rows, "; "));
    return 3;
  }
  return 0;
}

// Three queued providers for Claude with automatic failover on; the first one at `first_url`,
// the others at the mock. Breakers that never open when `keep_trying_first`.
bool queue_providers(const database::Database& db, const std::string& first_url,
                     const std::string& mock_url, bool keep_trying_first) {
  for (int i = 0; i < 3; ++i) {
    models::Provider p;
    p.id = fmt::format("bench{}", i + 1);
    p.name = fmt::format("Bench upstream {}", i + 1);
    p.sort_index = static_cast<std::uint64_t>(i);
    p.settings_config = json::Value::object();
    p.settings_config["env"]["ANTHROPIC_BASE_URL"] = i == 0 ? first_url : mock_url;
    p.settings_config["env"]["ANTHROPIC_API_KEY"] = "sk-bench-key-0123456789";
    if (!database::dao::save_provider(db, models::AppType::Claude, p) ||
        !database::dao::set_failover_queued(db, models::AppType::Claude, p.id)) {
      return false;
    }
  }
  if (!database::dao::set_current_provider_row(db, models::AppType::Claude, "bench1")) {
    return false;
  }
  auto cfg = database::dao::read_app_proxy_config(db, models::AppType::Claude);
  if (!cfg) {
    return false;
  }
  cfg->auto_failover_enabled = std::getenv("BENCH_NO_FAILOVER") == nullptr;
  cfg->max_retries = 2;
  if (keep_trying_first) {
    cfg->circuit_failure_threshold = 1'000'000'000;
    cfg->circuit_min_requests = 1'000'000'000;
  }
  return static_cast<bool>(database::dao::update_app_proxy_config(db, *cfg));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_MEM_TRACE") != nullptr) {
    fmt::print(stderr, "{}\n{}", tallowby::bench::mem_line("entry"),
               tallowby::bench::smaps_by_file());
  }
  platform::limit_malloc_arenas();  // as the program's entry does
  platform::steady_malloc_thresholds();
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const bool logging = !(argc > 2 && std::string_view(argv[2]) == "nolog");
  if (const char* road = std::getenv("BENCH_ROAD"); road && std::string_view(road) == "chat") {
    return tallowby::bench::chat_road_main(scale);
  }
  if (const char* road = std::getenv("BENCH_ROAD"); road && std::string_view(road) == "managed") {
    return tallowby::bench::managed_road_main(scale);
  }
  g_logging = logging;
  auto link = bench::spawn_bench_child(child_main, scale);
  if (!link) {
    return 1;
  }
  const std::uint16_t upstream_port = link->upstream_port;

  auto home = std::filesystem::temp_directory_path() / fmt::format("bench-proxy-{}", getpid());
  std::filesystem::create_directories(home);
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  runtime::Runtime rt(std::getenv("BENCH_IO_THREADS") ? std::atoi(std::getenv("BENCH_IO_THREADS"))
                                                      : 0);
  runtime::Runtime::set_global(&rt);
  auto store =
      std::make_shared<settings::SettingsStore>(std::make_shared<platform::FakeCredentialStore>());
  // A database file as the program has (write-ahead log, page cache of bounded size): an
  // in-memory one would hold every written row in the proxy's resident memory.
  auto db = database::Database::init({.file = home / "tallowby.db"});
  auto refusing_db = database::Database::open_in_memory();
  if (!db || !refusing_db) {
    fmt::print(stderr, "database: {}\n", (db ? refusing_db : db).error().display());
    return 1;
  }
  std::uint16_t dead_port = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  const std::string mock_url = fmt::format("http://127.0.0.1:{}", upstream_port);
  if (!queue_providers(*db, mock_url, mock_url, false) ||
      !queue_providers(*refusing_db, fmt::format("http://127.0.0.1:{}", dead_port), mock_url,
                       true)) {
    fmt::print(stderr, "could not store the bench providers\n");
    return 1;
  }

  proxy::ProxyServerOptions opts;
  opts.home = home;
  proxy::ProxyServer server(proxy::ProxyServerConfig{"127.0.0.1", 0, logging}, *db, rt, opts);
  proxy::ProxyServer pooled(proxy::ProxyServerConfig{"127.0.0.1", 0, logging}, *db, rt, opts);
  // Without its raw client every request of this server takes the pooled client.
  pooled.state()->raw.reset();
  proxy::ProxyServer refusing(proxy::ProxyServerConfig{"127.0.0.1", 0, false}, *refusing_db, rt,
                              opts);
  auto info = server.start();
  auto pooled_info = pooled.start();
  auto refusing_info = refusing.start();
  for (const auto* started : {&info, &pooled_info, &refusing_info}) {
    if (!*started) {
      fmt::print(stderr, "start: {}\n", started->error().display());
      return 1;
    }
  }
  const std::uint16_t ports[] = {info->port, pooled_info->port, refusing_info->port};
  // The trace's lines also show what the main connection holds beside its page cache.
  tallowby::bench::g_mem_extra = [&db]() -> std::string {
    auto conn = db->lock_conn();
    if (!conn) return "";
    std::string out = " | sqlite";
    for (auto [name, op] : {std::pair{"cache", SQLITE_DBSTATUS_CACHE_USED},
                            {"schema", SQLITE_DBSTATUS_SCHEMA_USED},
                            {"stmt", SQLITE_DBSTATUS_STMT_USED},
                            {"lookaside", SQLITE_DBSTATUS_LOOKASIDE_USED}}) {
      int cur = 0, hi = 0;
      sqlite3_db_status((*conn)->raw(), op, &cur, &hi, 0);
      out += fmt::format(" {} {:.1f}", name, cur / 1048576.0);
    }
    return out;
  };
  if (std::getenv("BENCH_MEM_TRACE") != nullptr) {
    fmt::print(stderr, "{}\n{}", tallowby::bench::mem_line("started"),
               tallowby::bench::smaps_by_file());
  }
  tallowby::bench::MemTrace trace;
  if (!link->send(ports)) {
    return 1;
  }
  // The child's row counts: taken once both servers' usage writers have written what they hold.
  tallowby::bench::serve_proxy_probes(link->from_child, link->to_child, [&]() -> std::int64_t {
    for (const proxy::ProxyServer* s : {&server, &pooled}) {
      if (const auto& writer = s->state()->usage_writer) {
        (void)writer->flush(std::chrono::seconds(30));
      }
    }
    auto conn = db->lock_conn();
    if (!conn) {
      return 0;
    }
    auto stmt = (*conn)->prepare("SELECT count(*) FROM proxy_request_logs");
    return stmt && stmt->step().value_or(false) ? stmt->row().get_i64(0).value_or(0) : 0;
  });
  const int status = link->wait();
  if (std::getenv("BENCH_MEM_TRACE") != nullptr) {
    fmt::print(stderr, "{}\n{}", tallowby::bench::mem_line("end"),
               tallowby::bench::smaps_by_file());
  }
  // Stopping writes the last queued usage rows.
  (void)server.stop();
  (void)pooled.stop();
  (void)refusing.stop();
  std::int64_t rows = 0;
  if (auto conn = db->lock_conn()) {
    if (auto stmt = (*conn)->prepare("SELECT count(*) FROM proxy_request_logs");
        stmt && stmt->step().value_or(false)) {
      rows = stmt->row().get_i64(0).value_or(0);
    }
  }
  fmt::print("proxy peak RSS (VmHWM): {:.1f} MiB; request-log rows written: {}\n",
             tallowby::bench::proc_status_mib("VmHWM"), rows);
  // The proxy process's own CPU time and context switches (the child's load client and mock
  // not included), per written row: steadier than the timings on a busy machine.
  if (struct rusage ru{}; rows > 0 && getrusage(RUSAGE_SELF, &ru) == 0) {
    const double cpu_us = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec));
    fmt::print("proxy CPU per row: {:.0f} us; context switches per row: {:.1f}\n",
               cpu_us / static_cast<double>(rows),
               static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw) / static_cast<double>(rows));
  }
  rt.stop();
  runtime::Runtime::set_global(nullptr);
  std::filesystem::remove_all(home);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
