#pragma once
// The local proxy's commands: start, stop, status and takeover status of the server, its two
// configuration commands, and the global outbound proxy (set, read, test, scan for local proxy
// programs). Thin: the proxy service and the outbound clients do the work.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/proxy_config_records.hpp"
#include "proxy/records.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

inline constexpr std::string_view kProxyStillTakenOver =
    "仍有应用处于代理接管状态，请先在设置中关闭对应应用接管后再停止本地路由。";

awaitable<Result<proxy::ProxyServerInfo>> start_proxy_server(
    std::shared_ptr<services::AppContext> state);
awaitable<Status> stop_proxy_server(std::shared_ptr<services::AppContext> state);
awaitable<Result<proxy::ProxyStatus>> get_proxy_status(std::shared_ptr<services::AppContext> state);

// The six takeover flags, keys claude, codex, gemini, grokbuild, claude-desktop, agy.
struct ProxyTakeoverStatus {
  std::array<bool, 6> flags{};
  json::Value to_json() const;
};
awaitable<Result<ProxyTakeoverStatus>> get_proxy_takeover_status(
    std::shared_ptr<services::AppContext> state);

awaitable<Status> update_global_proxy_config(std::shared_ptr<services::AppContext> state,
                                             models::GlobalProxyConfig config);
awaitable<Status> update_proxy_config_for_app(std::shared_ptr<services::AppContext> state,
                                              models::AppProxyConfig config);

// ---- global outbound proxy ----

awaitable<Status> set_global_proxy_url(std::shared_ptr<services::AppContext> state,
                                       std::string url);
awaitable<Result<std::optional<std::string>>> get_global_proxy_url(
    std::shared_ptr<services::AppContext> state);

struct ProxyTestResult {
  bool success = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
  json::Value to_json() const;
};
awaitable<Result<ProxyTestResult>> test_proxy_url(std::shared_ptr<services::AppContext> state,
                                                  std::string url);

struct DetectedProxy {
  std::string url;
  std::string proxy_type;
  std::uint16_t port = 0;
  json::Value to_json() const;
};
struct LocalProxyCandidate {
  std::uint16_t port = 0;
  std::string_view kind;  // "http" or "socks5"
  bool also_other_kind = false;
};
// The ports local proxy programs usually listen on, in probing order.
std::span<const LocalProxyCandidate> default_local_proxy_candidates();
// Probes 127.0.0.1 at each candidate's port (100 ms connect time-out), in order.
std::vector<DetectedProxy> scan_local_proxy_candidates(
    std::span<const LocalProxyCandidate> candidates);
awaitable<Result<std::vector<DetectedProxy>>> scan_local_proxies();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::start_proxy_server, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::stop_proxy_server, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_proxy_status, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_proxy_takeover_status, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_global_proxy_config, "state", "config");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_proxy_config_for_app, "state", "config");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_global_proxy_url, "state", "url");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_global_proxy_url, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::test_proxy_url, "state", "url");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::scan_local_proxies);
