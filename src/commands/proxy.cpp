/*
 * Turns proxy commands into calls on the shared AppContext and hands back results the caller can
 * serialise. Server commands go to the proxy service, and file or database reads are wrapped as
 * jobs and awaited on workers, so the coroutine does not do that work itself. The outbound URL is
 * first tried in a throw-away client, then applied through the outbound clients, and can later be
 * read back from the database. Testing a URL and scanning local ports change no saved state: the
 * test builds a client of its own, and the scan opens and closes plain TCP sockets.
 */
#include "commands/proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include "commands/frame.hpp"
#include "commands/proxy_settings.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/current.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/proxy/service.hpp"
#include "takeover/batch.hpp"

namespace tallowby::commands {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::commands::global_proxy";
// The worker message for the two jobs that touch the database here, in set_global_proxy_url and
// get_global_proxy_url.
constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";

// The row order is also the order of the scan's results. The last field asks for a second entry
// under the other scheme; 7890 alone sets it, so a full scan returns at most nine entries from
// these eight ports.
constexpr std::array<LocalProxyCandidate, 8> kCandidates = {{
    {7890, "http", true},
    {7891, "socks5", false},
    {1080, "socks5", false},
    {8080, "http", false},
    {8888, "http", false},
    {3128, "http", false},
    {10808, "socks5", false},
    {10809, "http", false},
}};

// Feeds a debug line, where a yes or no stands in for the URL so that a user name or password is
// not written to the log.
bool has_auth(std::string_view url) {
  return url.find('@') != std::string_view::npos &&
         (url.starts_with("http://") || url.starts_with("socks"));
}

// The steady clock does not run backwards, so the difference is not negative and the cast to
// unsigned keeps its value. Parts of a millisecond are cut off: 1.9 ms gives 1.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

awaitable<Result<proxy::ProxyServerInfo>> start_proxy_server(
    std::shared_ptr<services::AppContext> state) {
  co_return co_await state->proxy_service->start_proxy_service();
}

awaitable<Status> stop_proxy_server(std::shared_ptr<services::AppContext> state) {
  // Decided under the takeover gate: no entry can be between its server start and its publish.
  auto gate = co_await state->proxy_service->takeover_gate().lock();
  // The job owns a copy of the home path, so it does not reach back into the context from the
  // worker thread.
  auto read_flags = runtime::erased_job(
      [home = state->proxy_service->deps().home] { return mode::proxy_mode_flags(home); });
  auto flags = co_await runtime::blocking(std::move(read_flags));
  // One tool still taken over is enough to refuse, since its configuration would go on pointing at
  // a server that had stopped. The gate stays in scope until the stop below has finished, so the
  // answer cannot go stale in between.
  if (flags && std::ranges::any_of(*flags, [](bool b) { return b; })) {
    co_return fail(AppError::message(std::string(kProxyStillTakenOver)));
  }
  co_return co_await state->proxy_service->stop_proxy_service();
}

awaitable<Result<proxy::ProxyStatus>> get_proxy_status(
    std::shared_ptr<services::AppContext> state) {
  co_return co_await state->proxy_service->proxy_status();
}

// Pairs flags[i] with kModeApps[i] by position, so both must keep the same order and kModeApps
// must not grow past the six flags.
json::Value ProxyTakeoverStatus::to_json() const {
  json::Value v = json::Value::object();
  for (std::size_t i = 0; i < mode::kModeApps.size(); ++i) {
    v[std::string(models::app_type_id(mode::kModeApps[i]))] = flags[i];
  }
  return v;
}

awaitable<Result<ProxyTakeoverStatus>> get_proxy_takeover_status(
    std::shared_ptr<services::AppContext> state) {
  auto read_flags = runtime::erased_job(
      [home = state->proxy_service->deps().home] { return mode::proxy_mode_flags(home); });
  auto flags = co_await runtime::blocking(std::move(read_flags));
  // Starts with all flags false. If the worker job fails, that default is the answer, so callers
  // get a full set of keys and not an error.
  ProxyTakeoverStatus out;
  if (flags) {
    out.flags = *flags;
  }
  co_return out;
}

awaitable<Status> update_global_proxy_config(std::shared_ptr<services::AppContext> state,
                                             models::GlobalProxyConfig config) {
  auto update = state->proxy_service->update_global_proxy_config(std::move(config));
  // The update comes first because the refresh is meant to pick up the new values. A failed update
  // returns here and leaves the tools' configurations alone; a failed refresh is reported, but the
  // update is not undone here.
  if (Status updated = co_await std::move(update); !updated) {
    co_return updated;
  }
  // The taken-over tools follow the new address (listen address, port, restart).
  auto refresh = takeover::refresh_takeover_configs(*state);
  co_return co_await std::move(refresh);
}

awaitable<Status> update_proxy_config_for_app(std::shared_ptr<services::AppContext> state,
                                              models::AppProxyConfig config) {
  const models::AppType app = CO_TRY(parse_app_for_proxy(config.app_type));
  // Replaces the caller's text with the parsed tool's own id, so the service receives one spelling
  // whatever form the parser accepted.
  config.app_type = std::string(models::app_type_id(app));
  co_return co_await state->proxy_service->update_proxy_config_for_app(std::move(config));
}

awaitable<Status> set_global_proxy_url(std::shared_ptr<services::AppContext> state,
                                       std::string url) {
  TLOG_DEBUG(kTarget, "[GlobalProxy] [GP-011] Received URL: length={}, has_auth={}", url.size(),
             has_auth(url));
  // Stays empty for a blank or all-space URL, which means a direct connection. The empty value is
  // still applied below, and that is how an earlier proxy gets cleared.
  std::optional<std::string> chosen;
  if (!core::trim_white_space(url).empty()) {
    chosen = url;
  }
  auto outbound = state->outbound;
  if (chosen) {
    // The same build as the shared client's, dropped again: only its errors matter here.
    auto check = outbound->build_http_client(proxy::default_client_settings(), chosen);
    if (!check) {
      co_return fail(AppError::message(check.error()));
    }
  }
  // The job holds its own copies of the database handle, the clients and the URL. `chosen` is
  // copied and not moved because the log line after the job still reads it.
  auto apply = runtime::erased_job([db = state->db, outbound, chosen]() -> Status {
    auto applied = outbound->apply_global_proxy_url(db, chosen);
    if (!applied) {
      return fail(AppError::message(applied.error()));
    }
    return {};
  });
  Status applied = co_await worker_body(kDatabaseTaskFailed, std::move(apply));
  if (!applied) {
    co_return fail(std::move(applied.error()));
  }
  TLOG_INFO(kTarget, "[GlobalProxy] [GP-009] Configuration updated: {}",
            chosen ? proxy::redact_proxy_url(*chosen) : std::string("direct connection"));
  co_return Status{};
}

// An empty optional means no proxy URL is stored, which differs from a failed read. The caller
// receives the URL in full; redaction applies to the log line alone.
awaitable<Result<std::optional<std::string>>> get_global_proxy_url(
    std::shared_ptr<services::AppContext> state) {
  auto read =
      runtime::erased_job([db = state->db] { return database::dao::load_global_proxy_url(db); });
  Result<std::optional<std::string>> read_result =
      co_await worker_body(kDatabaseTaskFailed, std::move(read));
  if (!read_result) {
    co_return fail(std::move(read_result.error()));
  }
  std::optional<std::string> url = std::move(*read_result);
  TLOG_DEBUG(kTarget, "[GlobalProxy] [GP-010] Read from database: {}",
             url ? proxy::redact_proxy_url(*url) : std::string("None"));
  co_return url;
}

json::Value ProxyTestResult::to_json() const {
  json::Value v = json::Value::object();
  v["success"] = success;
  v["latencyMs"] = latency_ms;
  // The key is present on success too, with null, so a reader need not test whether it exists.
  v["error"] = error ? json::Value(*error) : json::Value(nullptr);
  return v;
}

// Tries up to three targets in turn through the given proxy and stops at the first that answers. A
// blank or malformed URL, or a client that cannot be built, is a command failure; a proxy that
// reaches no target is a successful command whose result has success = false and the last error.
awaitable<Result<ProxyTestResult>> test_proxy_url(std::shared_ptr<services::AppContext> state,
                                                  std::string url) {
  if (core::trim_white_space(url).empty()) {
    co_return fail(AppError::message("Proxy URL is empty"));
  }
  // Started once, ahead of the loop, so the latency includes failed attempts: if the first target
  // fails after 3000 ms and the second answers in 200 ms, about 3200 is reported.
  const auto start = std::chrono::steady_clock::now();
  std::string proxy_url = url.find("://") == std::string::npos ? "http://" + url : url;
  if (auto parsed = boost::urls::parse_absolute_uri(proxy_url); !parsed) {
    co_return fail(
        AppError::message(fmt::format("Invalid proxy URL: {}", parsed.error().message())));
  }
  proxy::HttpClientOptions options;
  options.proxy = proxy_url;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(10);
  std::shared_ptr<proxy::HttpClient> client;
  // The constructor reports a bad setup by throwing; the catch turns that into an ordinary failure
  // so that no exception leaves the coroutine.
  try {
    client = std::make_shared<proxy::HttpClient>(state->runtime, options);
  } catch (const std::exception& e) {
    co_return fail(AppError::message(fmt::format("Failed to build client: {}", e.what())));
  }
  const std::array<std::string, 3> targets = {state->endpoints.proxy_test_echo,
                                              state->endpoints.proxy_test_search,
                                              state->endpoints.proxy_test_anthropic};
  std::optional<std::string> last_error;
  for (const auto& target : targets) {
    proxy::HttpClientRequest req;
    req.method = "HEAD";
    req.url = target;
    auto sent = co_await client->send(std::move(req));
    // Any response that send hands back counts as success. The status code is logged but not
    // judged, because an answer of any kind shows that the proxy passed the request on.
    if (sent) {
      const std::uint64_t latency = ms_since(start);
      TLOG_DEBUG(kTarget, "[GlobalProxy] Test successful: {} -> {} via {} ({}ms)",
                 proxy::redact_proxy_url(url), target, sent->status, latency);
      co_return ProxyTestResult{true, latency, std::nullopt};
    }
    TLOG_DEBUG(kTarget, "[GlobalProxy] Test to {} failed: {}", target, sent.error().text);
    last_error = sent.error().text;
  }
  const std::uint64_t latency = ms_since(start);
  std::string error = last_error ? *last_error : std::string("All test targets failed");
  TLOG_DEBUG(kTarget, "[GlobalProxy] Test failed: {} -> {} ({}ms)", proxy::redact_proxy_url(url),
             error, latency);
  co_return ProxyTestResult{false, latency, std::move(error)};
}

json::Value DetectedProxy::to_json() const {
  json::Value v = json::Value::object();
  v["url"] = url;
  v["proxyType"] = proxy_type;
  v["port"] = port;
  return v;
}

std::span<const LocalProxyCandidate> default_local_proxy_candidates() { return kCandidates; }

// An open port is all that is checked: no proxy handshake takes place, so the reported type comes
// from the candidate table and not from the program listening there. The call blocks its thread
// for up to about 100 ms a candidate, some 800 ms for the default eight.
std::vector<DetectedProxy> scan_local_proxy_candidates(
    std::span<const LocalProxyCandidate> candidates) {
  namespace asio = boost::asio;
  std::vector<DetectedProxy> found;
  for (const auto& c : candidates) {
    // A fresh context for each port keeps a connect that timed out from completing during a later
    // probe and writing to that probe's flag.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    bool connected = false;
    sock.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), c.port),
                       [&](const boost::system::error_code& ec) { connected = !ec; });
    // Returns early once the connect succeeds or is refused, as no work is left then. On a
    // time-out the handler has not run, so `connected` is still false.
    io.run_for(std::chrono::milliseconds(100));
    boost::system::error_code ignored;
    sock.close(ignored);
    if (!connected) {
      continue;
    }
    auto add = [&](std::string_view kind) {
      found.push_back(
          DetectedProxy{fmt::format("{}://127.0.0.1:{}", kind, c.port), std::string(kind), c.port});
    };
    add(c.kind);
    if (c.also_other_kind) {
      add(c.kind == "http" ? "socks5" : "http");
    }
  }
  return found;
}

// Moves the blocking scan to a worker. A job that fails gives an empty list, so callers cannot
// tell that from a scan that found nothing.
awaitable<Result<std::vector<DetectedProxy>>> scan_local_proxies() {
  auto job = runtime::erased_job(
      [] { return scan_local_proxy_candidates(default_local_proxy_candidates()); });
  auto found = co_await runtime::blocking(std::move(job));
  co_return found ? std::move(*found) : std::vector<DetectedProxy>{};
}

}  // namespace tallowby::commands

// The strings name the command's parameters in order. These lines match the extern ones in
// proxy.hpp, so a changed signature has to be carried into both places.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::start_proxy_server, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::stop_proxy_server, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_proxy_status, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_proxy_takeover_status, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_global_proxy_config, "state",
                                 "config");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_proxy_config_for_app, "state",
                                 "config");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_global_proxy_url, "state", "url");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_global_proxy_url, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::test_proxy_url, "state", "url");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::scan_local_proxies);
