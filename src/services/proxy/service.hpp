#pragma once
// The proxy service: the one object through which the program starts, stops and queries the
// local proxy server and reaches its tables (active targets, circuit breakers), applies the
// proxy settings to a running server, and sends proxy events to the interface. Held by the
// application context for the life of the process; used by the proxy commands, the exit
// clean-up, the mode controller and the automatic failover switch.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/proxy_config_records.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/records.hpp"

namespace tallowby::runtime {
class Runtime;
class AsyncSharedMutex;
}  // namespace tallowby::runtime
namespace tallowby::proxy {
class OutboundClients;
class ProxyServer;
struct StackRoutes;
struct ManagedAccounts;
struct ProxyServerConfig;
struct FailoverSwitchRequest;
}  // namespace tallowby::proxy

namespace tallowby::services {
class SwitchLocks;
}

namespace tallowby::services::proxy {

// What reaches the desktop shell: events to every window and the tray menu refresh.
struct ShellHandle {
  std::function<Status(std::string_view event, const json::Value& payload)> emit;
  std::function<void()> refresh_tray_menu;
};

struct ProxyServiceDeps {
  database::Database db;
  runtime::Runtime* rt = nullptr;
  // Where the mode state file lives.
  core::fs::Path home;
  // Where "proxy_access_token" is kept.
  core::fs::Path app_dir;
  std::shared_ptr<SwitchLocks> switch_locks;
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound;
  // The trimmed `proxyClientHost` setting, none when blank.
  std::function<std::optional<std::string>()> client_host;
  // The mode controller's stack-mode questions, handed to every server started.
  std::shared_ptr<const tallowby::proxy::StackRoutes> stack_routes;
  // Hosts of the maker's API whose large JSON request bodies are compressed.
  std::vector<std::string> maker_api_hosts = core::ServiceEndpoints{}.maker_api_hosts;
  core::CodexUpstreamHosts codex_upstream_hosts = core::ServiceEndpoints{}.codex_upstream_hosts;
  std::string chatgpt_backend = core::ServiceEndpoints{}.chatgpt_backend;
  tallowby::proxy::providers::VendorBases vendor_bases =
      tallowby::proxy::providers::vendor_bases_from(core::ServiceEndpoints{});
  std::string opencode_domain = core::ServiceEndpoints{}.opencode_domain;
  // The signed-in accounts' tokens and the Codex usage query, handed to every server started
  // (app/ fills it from the account managers); null: none.
  std::shared_ptr<const tallowby::proxy::ManagedAccounts> managed_accounts;
};

// The takeover origin and the same followed by "/v1".
struct TakeoverOrigin {
  std::string origin;
  std::string origin_v1;
};

class ProxyService : public std::enable_shared_from_this<ProxyService> {
 public:
  static std::shared_ptr<ProxyService> create(ProxyServiceDeps deps);
  ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  awaitable<void> set_app_handle(ShellHandle handle);
  awaitable<bool> has_app_handle();
  // Turns the stored switch on and starts a server unless one runs (then answers its info).
  // Starts are serialised: a second start waits and answers the running server's info.
  awaitable<Result<tallowby::proxy::ProxyServerInfo>> start_proxy_service();
  awaitable<Status> stop_proxy_service();
  awaitable<bool> proxy_service_is_running();
  // Whether a server runs, without waiting: none while the server slot is locked elsewhere.
  std::optional<bool> try_is_running();
  // The running server's status, or the default one.
  awaitable<tallowby::proxy::ProxyStatus> proxy_status();
  awaitable<Result<TakeoverOrigin>> takeover_origin_url();
  awaitable<void> set_active_target(models::AppType app, const models::Provider& provider);
  awaitable<void> reset_provider_router_state(models::AppType app,
                                              std::optional<std::string> provider_id);
  // Deletes the tool's health rows (with the success rows a running server still has pending,
  // so none lands after the clear), then resets the router's state of the tool.
  awaitable<Status> clear_app_health(models::AppType app);
  // Sends the event to every window (nothing without a shell); a failed send is logged.
  awaitable<void> emit_proxy_event(std::string event, json::Value payload);
  // The same, the failed send handed back for the caller to log.
  awaitable<Status> send_proxy_event(std::string event, json::Value payload);
  awaitable<void> refresh_tray_menu();

  // The two configuration commands' bodies. `restarted` tells the caller (the takeover
  // rewrite of the mode controller) that a new server now listens.
  awaitable<Status> update_global_proxy_config(models::GlobalProxyConfig config,
                                               bool* restarted = nullptr);
  awaitable<Status> update_proxy_config_for_app(models::AppProxyConfig config);

  // The takeover gate, one per process, taken before any switch lock. A takeover entry holds it
  // shared from before it starts the server until its mode state is published; whatever may stop
  // the server because no tool is taken over (the idle stop, the stop commands) holds it
  // exclusively and decides under it, so an entry never answers success for a stopped server.
  runtime::AsyncSharedMutex& takeover_gate();

  // The running server (null when none), for tests and the status route.
  awaitable<std::shared_ptr<tallowby::proxy::ProxyServer>> running_server();
  const ProxyServiceDeps& deps() const;

 private:
  explicit ProxyService(ProxyServiceDeps deps);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowby::services::proxy
