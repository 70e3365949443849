#pragma once
// The parent half of a proxy benchmark: a proxy with usage logging on, over a temporary
// database file holding the bench's providers, serves the
// forked child (mock upstream and load client) until the child is done, and answers the child's
// requests for the proxy's own figures meanwhile.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/child.hpp"
#include "common/mem_trace.hpp"
#include "common/proc_status.hpp"
#include "common/proxy_probe.hpp"
#include "core/runtime.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "proxy/server.hpp"

namespace tallowby::bench {

struct ProxyRun {
  int child_status = 1;  // the child's exit code (1 when it did not exit)
  double peak_rss_mib = 0;
  std::int64_t log_rows = 0;  // request-log rows the proxy wrote
};

inline std::int64_t request_log_rows(database::Database& db) {
  std::int64_t rows = 0;
  if (auto conn = db.lock_conn()) {
    if (auto stmt = (*conn)->prepare("SELECT count(*) FROM proxy_request_logs");
        stmt && stmt->step().value_or(false)) {
      rows = stmt->row().get_i64(0).value_or(0);
    }
  }
  return rows;
}

// Saves `provider` as the current one of `app`.
inline bool store_current(database::Database& db, models::AppType app,
                          const models::Provider& provider) {
  return database::dao::save_provider(db, app, provider) &&
         database::dao::set_current_provider_row(db, app, provider.id);
}

// Forks `child_main`; `store(db, mock_url)` stores the bench's providers. None on a setup failure
// (printed).
template <typename ChildMain>
std::optional<ProxyRun> run_proxy_for_child(
    ChildMain child_main, int scale, std::string_view name,
    const std::function<bool(database::Database&, const std::string& mock_url)>& store) {
  auto link = spawn_bench_child(child_main, scale);
  if (!link) {
    return std::nullopt;
  }
  const auto home =
      std::filesystem::temp_directory_path() / fmt::format("bench-{}-{}", name, getpid());
  std::filesystem::create_directories(home);
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  runtime::Runtime rt(0);
  runtime::Runtime::set_global(&rt);
  std::optional<ProxyRun> run;
  // A database file as the program has: an in-memory one would count every row as proxy memory.
  auto db = database::Database::init({.file = home / "tallowby.db"});
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().display());
  } else if (!store(*db, fmt::format("http://127.0.0.1:{}", link->upstream_port))) {
    fmt::print(stderr, "could not store the bench providers\n");
  } else {
    proxy::ProxyServerOptions opts;
    opts.home = home;
    proxy::ProxyServer server(proxy::ProxyServerConfig{"127.0.0.1", 0, true}, *db, rt, opts);
    auto info = server.start();
    if (!info) {
      fmt::print(stderr, "start: {}\n", info.error().display());
    } else if (link->send(info->port)) {
      std::thread probes([&] {
        serve_proxy_probes(link->from_child, link->to_child,
                           [&] { return request_log_rows(*db); });
      });
      int status = 1;
      {
        const MemTrace trace;  // BENCH_MEM_TRACE: the allocator's figures at each new high
        status = link->wait();
      }
      probes.join();  // the child's exit closed its end
      (void)server.stop();  // writes the last queued usage rows
      run = ProxyRun{.child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1,
                     .peak_rss_mib = proc_status_mib("VmHWM"),
                     .log_rows = request_log_rows(*db)};
    }
  }
  rt.stop();
  runtime::Runtime::set_global(nullptr);
  std::filesystem::remove_all(home);
  return run;
}

}  // namespace tallowby::bench
