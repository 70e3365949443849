#pragma once
// The proxy server's shared state (`ProxyState`: database, listen settings, status, active
// targets, the pooled client and the body budget) and the per-request context that resolves
// a request's app, proxy settings, provider chain, model and session before anything is sent.
// Built by every handler; the forwarder is created from it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/service_endpoints.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/copilot_optimizer.hpp"
#include "models/provider.hpp"
#include "models/proxy_config_records.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/error.hpp"
#include "proxy/managed_accounts.hpp"
#include "proxy/provider_chain.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/raw_client/request.hpp"
#include "proxy/records.hpp"
#include "proxy/stack_routes.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::runtime {
class Runtime;
}

namespace tallowby::proxy::converters::gemini {
class GeminiShadowStore;
}

namespace tallowby::proxy {

class CopilotAutoSessionCache;

// The store of one proxy server: 200 client sessions of at most 64 turns each.
std::shared_ptr<converters::gemini::GeminiShadowStore> new_gemini_shadow_store();

class HttpClient;
class BodyBudget;
class CodexChatHistory;
// A new, empty chat history (one per running proxy).
std::shared_ptr<CodexChatHistory> make_codex_chat_history();
class ProviderRouter;
class OutboundClients;
namespace usage {
class UsageWriter;
}
namespace raw_client {
struct RawClientContext;
}

// Started, detached, when a request that failed over succeeded on another provider with the
// tool's automatic failover on: makes that provider the tool's routed one. Empty: nothing.
struct FailoverSwitchRequest {
  models::AppType app{};
  std::string provider_id;
  std::string provider_name;
  std::uint64_t generation = 0;
};
using FailoverSwitchHook = std::function<void(FailoverSwitchRequest)>;

struct ListenSettings {
  std::string address{"127.0.0.1"};
  std::uint16_t port = 15721;
  bool enable_logging = true;
};

// Limits the server applies to its own connections.
struct ServerLimits {
  // A connection whose first request has not begun after this long is closed.
  std::chrono::milliseconds first_request_wait{30'000};
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_between_requests{300'000};
  // A request (or its answer) that makes no progress on the socket for this long is dropped.
  std::chrono::milliseconds stalled_inside_request{60'000};
  // A request head not read whole this long after its first byte is dropped, however steadily
  // its bytes trickle in.
  std::chrono::milliseconds whole_head_wait{10'000};
  std::uint64_t request_body_limit = 209'715'200;
  // Connections held at once; past it a new one closes the oldest idle one, else the one that
  // has been reading its request head longest, or goes itself when every one is inside a
  // request. None: the proxy's share of the descriptor limit in force when the server is
  // made.
  std::optional<std::size_t> max_connections;
};

// A tool's proxy configuration and routing snapshot as last read (handler_context.cpp).
struct CachedRouting;

// The members every request handler shares. Created by the server; handed around as a
// shared pointer, so a copy is the same state.
struct ProxyShared {
  explicit ProxyShared(database::Database d) : db(std::move(d)) {}
  database::Database db;
  core::fs::Path home;  // where the mode state file lives
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<HttpClient> client;
  BodyBudget* budget = nullptr;
  ServerLimits limits;
  std::shared_ptr<ProviderRouter> router;
  // Chooses the outbound client per target; null: `client` for every target.
  std::shared_ptr<OutboundClients> outbound;
  FailoverSwitchHook failover_switch;
  // The mode controller's stack-mode questions; empty members: no stack is ever on.
  StackRoutes stack_routes;
  // The token remote clients must present (non-loopback listen addresses); empty: none made.
  std::string access_token;
  // The raw HTTP/1.1 client's pool, roots and standard client; null: every request is pooled.
  std::shared_ptr<raw_client::RawClientContext> raw;
  // Hosts of the maker's API whose large JSON request bodies leave zstd-compressed.
  std::vector<std::string> maker_api_hosts;
  // Upstream hosts whose Codex-family requests need particular edits.
  core::CodexUpstreamHosts codex_upstream_hosts;
  // The ChatGPT backend origin Codex's official model list is fetched from.
  std::string chatgpt_backend;
  // Where cards on a signed-in account and Copilot cards are sent.
  providers::VendorBases vendor_bases;
  // The OpenCode service's domain: its upstreams get a session header and a fallback user agent.
  std::string opencode_domain;
  // The signed-in accounts' tokens and the Codex usage query; null or empty members: none.
  // Copilot's automatic-model sessions, one cache per server.
  std::shared_ptr<CopilotAutoSessionCache> copilot_auto_sessions;
  std::shared_ptr<const ManagedAccounts> managed_accounts;
  // Writes the usage rows of answered requests in batches; null: a task per row.
  std::shared_ptr<usage::UsageWriter> usage_writer;
  // The tool calls of Codex answers converted from Chat upstreams, for follow-up requests.
  std::shared_ptr<CodexChatHistory> codex_chat_history = make_codex_chat_history();
  // Gemini's content and thought signatures of earlier turns, per provider and client session;
  // the store locks itself.
  std::shared_ptr<converters::gemini::GeminiShadowStore> gemini_shadow = new_gemini_shadow_store();

  // One more than the settings-table generation whose unreadable settings were last reported.
  mutable std::atomic<std::uint64_t> unreadable_settings_warned{0};
  // Reused while the tables, the local settings and the mode state file they came from are
  // unchanged.
  mutable std::mutex routing_mu;  // guards routing_cache
  std::map<models::AppType, std::shared_ptr<const CachedRouting>> routing_cache;

  mutable std::mutex mu;  // guards the members below; never held across a suspension
  ListenSettings listen;
  ProxyStatus status;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::map<std::string, ActiveTarget> active_targets;  // by app id
};
using ProxyState = std::shared_ptr<ProxyShared>;

// One request as the server hands it to a handler: the head, the body read whole under the
// request limit (its bytes counted against the body budget while the request lives) and the
// connection it came on.
struct ProxyRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  HeaderList headers;
  std::string body;
  std::shared_ptr<void> body_reservation;
  std::optional<std::string> local_address;
  std::string peer_address;
  // The tool's header names as written on this connection (same list for each of its requests).
  std::shared_ptr<const raw_client::OriginalHeaderCases> header_cases;
};

struct RequestContext {
  // The provider the request is for: the chain's first, or the one that answered.
  ProviderChain::Ref provider;
  models::AppProxyConfig config;
  ProviderChain providers;
  std::string current_provider_id;
  std::string request_model;
  std::optional<std::string> upstream_model;
  std::string session_id;
  bool session_id_client_provided = false;
  // The request's own session key, when its handler derives one (Antigravity's cascade); the
  // usage row is keyed by it in place of the session id.
  std::optional<std::string> session_key;
  models::RectifierConfig rectifier;
  models::OptimizerConfig optimizer;
  models::CopilotOptimizerConfig copilot_optimizer;
  models::PrivacyFilterConfig privacy_filter;
  bool stacked = false;
  std::chrono::steady_clock::time_point started_at;
  std::string tag;
  std::string app_id;
  models::AppType app{};
  std::uint64_t routing_version = 0;
};

// What the blocking snapshot read gives: the current provider and the request-rewrite settings.
struct RoutingSnapshot {
  std::optional<models::Provider> current;
  std::vector<models::Provider> failover_queue;
  models::OptimizerConfig optimizer;
  models::CopilotOptimizerConfig copilot_optimizer;
  models::RectifierConfig rectifier;
  models::PrivacyFilterConfig privacy_filter;
  // The failures of the settings above that could not be read and took their defaults.
  std::vector<std::string> unreadable_settings;
};
// The failover queue is read only when `with_queue`.
Result<RoutingSnapshot> read_routing_snapshot(const database::Database& db,
                                              const core::fs::Path& home, models::AppType app,
                                              bool with_queue = false);

// A pinned stack route serves the request from its member alone. While the tool's stack is on,
// the context never carries a failover list. Either way its config has failover off, so the
// forwarder and the answer apply no retries and no time-outs.
awaitable<ProxyResult<RequestContext>> build_request_context(
    const ProxyState& state, const json::Value& body, const HeaderList& headers, std::string tag,
    std::string app_id, models::AppType app, std::optional<PinnedStackRoute> pinned = std::nullopt);
// The same context without a coroutine while the tool's last routing read still holds; none when
// the settings must be read again (build_request_context then reads them). `pinned` is taken
// only when a context (or its error) is given.
std::optional<ProxyResult<RequestContext>> request_context_now(
    const ProxyState& state, const json::Value& body, const HeaderList& headers,
    std::string_view tag, std::string_view app_id, models::AppType app,
    std::optional<PinnedStackRoute>& pinned);
// The same, built in `out` (left empty when the settings must be read again).
void fill_request_context_now(const ProxyState& state, const json::Value& body,
                              const HeaderList& headers, std::string_view tag,
                              std::string_view app_id, models::AppType app,
                              std::optional<PinnedStackRoute>& pinned,
                              std::optional<ProxyResult<RequestContext>>& out);

// The body's `model` text ("" stays ""), else "unknown".
std::string request_model_of(const json::Value& body);
std::optional<std::string> model_from_gemini_path(std::string_view path);

}  // namespace tallowby::proxy
