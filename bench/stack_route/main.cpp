// What resolving a stack route name costs on the Claude Messages road. Claude Code is in stack
// mode (proxy mode, stack on, two members); a child process runs a mock upstream and a
// keep-alive load client, the proxy runs in this process with the mode controller's stack
// record. Each case sends the same request (about 1 KB, then about 200 KB with an answer of that
// size) three ways: to the mock directly, through the proxy naming a plain model (served by the
// route provider, failover dropped while the stack is on) and through the proxy naming the second
// member's route model (resolved from the mode state file and the database once, then recalled
// while neither changes). Printed: req/s and p50/p99 of each, the proxy's added p50 and the
// resolution's added p50 (route name minus plain model), then the first proxy road's targets
// checked on the route-name requests and the proxy's peak RSS.
//
//   bench_stack_route [scale]   (default 1: 4000 requests of 1 KB and 500 of 200 KB per
//                               connection count)

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/child.hpp"
#include "common/http_load.hpp"
#include "core/runtime.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "mode/live_state.hpp"
#include "platform/credential_store.hpp"
#include "proxy/server.hpp"
#include "settings/settings_store.hpp"
#include "takeover/stack.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tallowby;

namespace {

constexpr std::string_view kRouteModel = "tallowby-claude-member--member-m";

// A request of about `text_bytes` + 100 bytes; the mock answers a large request with a large
// answer.
std::string request_json(std::string_view model, std::size_t text_bytes) {
  return fmt::format(
      R"({{"model":"{}","max_tokens":256,"messages":[{{"role":"user","content":"{}"}}]}})", model,
      std::string(text_bytes, 'q'));
}

constexpr std::size_t kSmallText = 900;
constexpr std::size_t kLargeText = 200 * 1024;

std::string answer_json(std::size_t text_bytes) {
  return fmt::format(
      R"({{"id":"msg_b","type":"message","role":"assistant","model":"upstream-m","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","usage":{{"input_tokens":100,"output_tokens":20}}}})",
      std::string(text_bytes, 'a'));
}

asio::awaitable<void> serve_upstream(tcp::socket sock) {
  static const std::string small = answer_json(800);
  static const std::string large = answer_json(kLargeText);
  beast::flat_buffer buf;
  buf.max_size(4 * kLargeText);
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = req.body().size() > kLargeText ? large : small;
    res.keep_alive(true);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

using bench::Figures;

Figures load(std::uint16_t port, const std::string& body, int connections, int total) {
  return bench::load(port, "/v1/messages", body, connections, total,
                     {{"x-api-key", "PROXY_MANAGED"}});
}

int child_main(int to_parent, int from_parent, int scale) {
  runtime::Runtime rt(2, 2);
  tcp::acceptor acc(rt.io(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          s.set_option(tcp::no_delay(true));
          asio::co_spawn(acc.get_executor(), serve_upstream(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  std::uint16_t up = acc.local_endpoint().port();
  std::uint16_t proxy = 0;
  if (write(to_parent, &up, sizeof up) != sizeof up ||
      read(from_parent, &proxy, sizeof proxy) != sizeof proxy) {
    return 1;
  }
  struct Case {
    const char* name;
    std::size_t text_bytes;
    int total;
    double added_target_ms;  // at one connection
  };
  const Case cases[] = {{"1KB", kSmallText, 4000 * scale, 0.2},
                        {"200KB", kLargeText, 500 * scale, 3.0}};
  fmt::print("{:<6} {:<6} | {:>9} {:>8} | {:>9} {:>8} {:>8} | {:>9} {:>8} {:>8} | {:>9} {:>12}\n",
             "case", "conns", "direct/s", "p50 ms", "plain/s", "p50 ms", "p99 ms", "route/s",
             "p50 ms", "p99 ms", "proxy +p50", "resolve +p50");
  std::vector<std::string> checks;
  for (const Case& c : cases) {
    const std::string plain = request_json("claude-bench", c.text_bytes);
    const std::string routed = request_json(kRouteModel, c.text_bytes);
    const int total = c.total;
    for (int conns : {1, 32}) {
      load(up, plain, conns, total / 10);
      load(proxy, plain, conns, total / 10);
      load(proxy, routed, conns, total / 10);
      const bench::LoadTarget targets[] = {{up, "/v1/messages", plain},
                                           {proxy, "/v1/messages", plain},
                                           {proxy, "/v1/messages", routed}};
      const auto figures = bench::load_in_turns(targets, conns, total, bench::kLoadRounds,
                                                {{"x-api-key", "PROXY_MANAGED"}});
      const Figures& d = figures[0];
      const Figures& p = figures[1];
      const Figures& r = figures[2];
      fmt::print(
          "{:<6} {:<6} | {:>9.0f} {:>8.3f} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.0f} {:>8.3f} "
          "{:>8.3f} | {:>9.3f} {:>12.3f}{}\n",
          c.name, conns, d.rps, d.p50_ms, p.rps, p.p50_ms, p.p99_ms, r.rps, r.p50_ms, r.p99_ms,
          p.p50_ms - d.p50_ms, r.p50_ms - p.p50_ms,
          d.failures + p.failures + r.failures
              ? fmt::format("  ({} failed)", d.failures + p.failures + r.failures)
              : "");
      std::fflush(stdout);
      // The first proxy road's targets, held with every request naming a route model.
      const double added = r.p50_ms - d.p50_ms;
      if (conns == 1) {
        checks.push_back(fmt::format(
            "{}: added p50 through a route name {:.3f} ms (target <= {} ms): {}", c.name, added,
            c.added_target_ms, added <= c.added_target_ms ? "met" : "NOT met"));
      } else {
        checks.push_back(fmt::format(
            "{}, 32 connections: route {:.0f} req/s against a tenth of direct {:.0f} req/s: {}",
            c.name, r.rps, d.rps / 10, r.rps >= d.rps / 10 ? "met" : "NOT met"));
      }
    }
  }
  for (const auto& line : checks) {
    fmt::print("{}\n", line);
  }
  std::fflush(stdout);
  return 0;
}

// Peak resident set of this process (VmHWM), in KiB; 0 when unknown.
long peak_rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

bool store_stack(const database::Database& db, const std::filesystem::path& home,
                 const std::string& mock_url) {
  const std::pair<const char*, const char*> cards[] = {{"route", "claude-bench"},
                                                       {"member", "member-m"}};
  for (const auto& [id, model] : cards) {
    models::Provider p;
    p.id = id;
    p.name = id == std::string_view("route") ? "Route" : "Member";
    p.settings_config = json::Value::object();
    p.settings_config["env"]["ANTHROPIC_BASE_URL"] = mock_url;
    p.settings_config["env"]["ANTHROPIC_API_KEY"] = "sk-bench-key-0123456789";
    p.settings_config["env"]["ANTHROPIC_MODEL"] = model;
    if (!database::dao::save_provider(db, models::AppType::Claude, p)) return false;
  }
  if (!database::dao::set_current_provider_row(db, models::AppType::Claude, "route")) {
    return false;
  }
  auto cfg = database::dao::read_app_proxy_config(db, models::AppType::Claude);
  if (!cfg) return false;
  cfg->auto_failover_enabled = true;
  if (!database::dao::update_app_proxy_config(db, *cfg)) return false;
  mode::PendingTarget target;
  mode::ModeState state;
  state.mode = mode::Mode::Proxy;
  state.attached = true;
  state.proxy_route = "route";
  target.state = state;
  mode::StackState stack;
  stack.enabled = true;
  stack.members = {"route", "member"};
  stack.keys = {{"route", "route"}, {"member", "member"}};
  target.stack = stack;
  return static_cast<bool>(mode::apply_pending_target(home, "claude", target));
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  auto link = bench::spawn_bench_child(child_main, scale);
  if (!link) {
    return 1;
  }
  const std::uint16_t upstream_port = link->upstream_port;

  auto home = std::filesystem::temp_directory_path() / fmt::format("bench-stack-{}", getpid());
  std::filesystem::create_directories(home);
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  runtime::Runtime rt;
  runtime::Runtime::set_global(&rt);
  auto store =
      std::make_shared<settings::SettingsStore>(std::make_shared<platform::FakeCredentialStore>());
  auto db = database::Database::open_in_memory();
  if (!db || !store_stack(*db, home, fmt::format("http://127.0.0.1:{}", upstream_port))) {
    fmt::print(stderr, "could not store the bench stack\n");
    return 1;
  }
  proxy::ProxyServerOptions opts;
  opts.home = home;
  opts.stack_routes = takeover::proxy_stack_routes();
  proxy::ProxyServer server(proxy::ProxyServerConfig{"127.0.0.1", 0, true}, *db, rt, opts);
  auto info = server.start();
  if (!info) {
    fmt::print(stderr, "start: {}\n", info.error().display());
    return 1;
  }
  std::uint16_t proxy_port = info->port;
  if (!link->send(proxy_port)) return 1;
  const int status = link->wait();
  const long rss = peak_rss_kib();
  fmt::print("proxy peak RSS {:.1f} MB (target <= 50 MB): {}\n", rss / 1024.0,
             rss <= 50 * 1024 ? "met" : "NOT met");
  (void)server.stop();
  rt.stop();
  runtime::Runtime::set_global(nullptr);
  std::filesystem::remove_all(home);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
