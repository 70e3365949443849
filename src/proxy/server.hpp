#pragma once
// The local proxy's HTTP/1.1 listener: one accept loop and one coroutine per connection on the
// runtime's I/O threads, keep-alive, the route table behind the browser guard, and the shared
// `ProxyState` every handler receives. On a network listen address, clients on other machines
// must present the proxy access token. The proxy service creates one, starts it, reads its
// status and stops it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/service_endpoints.hpp"
#include "database/database.hpp"
#include "proxy/error.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/records.hpp"

namespace tallowby::runtime {
class Runtime;
}

namespace tallowby::proxy {

class HttpClient;
class BodyBudget;
class OutboundClients;
namespace raw_client {
struct RawClientContext;
}

struct ProxyServerConfig {
  std::string listen_address{"127.0.0.1"};
  std::uint16_t listen_port = 15721;
  bool enable_logging = true;
};

struct ProxyServerOptions {
  core::fs::Path home;                 // where the mode state file lives
  BodyBudget* budget = nullptr;        // null: the process-wide budget
  std::shared_ptr<HttpClient> client;  // null: a pooled client of its own
  ServerLimits limits;
  // Told the bound port and the listener; chooses the outbound client per target. May be null.
  std::shared_ptr<OutboundClients> outbound;
  FailoverSwitchHook failover_switch;
  StackRoutes stack_routes;
  // Where the access token lives (made on the first start on a network address); empty:
  // "proxy_access_token" in `home`.
  core::fs::Path access_token_file;
  // The raw client's collaborators; null: the process-wide pool and roots with a standard
  // client of the server's own.
  std::shared_ptr<raw_client::RawClientContext> raw;
  // Hosts whose large JSON request bodies are compressed (the maker's API).
  std::vector<std::string> maker_api_hosts = core::ServiceEndpoints{}.maker_api_hosts;
  core::CodexUpstreamHosts codex_upstream_hosts = core::ServiceEndpoints{}.codex_upstream_hosts;
  // Where Codex's official model list is fetched (the ChatGPT backend origin).
  std::string chatgpt_backend = core::ServiceEndpoints{}.chatgpt_backend;
  // Where cards on a signed-in account and Copilot cards are sent.
  providers::VendorBases vendor_bases = providers::vendor_bases_from(core::ServiceEndpoints{});
  std::string opencode_domain = core::ServiceEndpoints{}.opencode_domain;
  // The signed-in accounts (the application's account managers); null: none.
  std::shared_ptr<const ManagedAccounts> managed_accounts;
};

// Trimmed; "[...]" brackets dropped; "localhost" in any case is 127.0.0.1; otherwise an IP
// literal. Fails with BindFailed "无效的地址: invalid IP address syntax".
struct ListenEndpoint {
  std::string ip;
  std::uint16_t port = 0;
};
ProxyResult<ListenEndpoint> parse_listen_address(std::string_view text, std::uint16_t port);

class ProxyServer {
 public:
  ProxyServer(ProxyServerConfig config, database::Database db, runtime::Runtime& rt,
              ProxyServerOptions options = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  ProxyResult<ProxyServerInfo> start();
  // Waits up to 5 s for the accept loop to end (StopTimeout); StopFailed when the loop ended by
  // an exception. Call it off the runtime's I/O threads.
  // Connections already accepted are served until their clients close them.
  ProxyResult<void> stop();
  ProxyStatus status() const;
  const ProxyState& state() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tallowby::proxy
