#pragma once
// The program's outbound HTTP clients: the global client that honours the user's outbound proxy
// ("global_proxy_url") or else the system proxy (never looping into the local proxy), a direct
// client for loopback targets, a stream-check client, the two shared variants (no redirects;
// https only), and the registry of the local proxy's listeners. One instance per process, made
// at start-up and handed to the proxy server and the services that send requests.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/http_client.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::proxy {

inline constexpr std::uint16_t kDefaultLocalProxyPort = 15721;

// Scheme, host and port only; an unparsable text is cut to 20 bytes and "...".
std::string redact_proxy_url(std::string_view url);
// 127.0.0.0/8, ::1, IPv4-mapped 127.x, "localhost" and "*.localhost" (any case, trailing dots).
bool is_loopback_url(std::string_view url);

// Reads one environment variable; replaced in tests.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings every client built here gets (connect 30 s, total 600 s, keep-alive 60 s, 10 idle,
// servers verified against the process-wide root set, where tests add their own authority).
HttpClientOptions default_client_settings();

// Entries of the listener registry: the listen address as configured and the real port.
struct ListenerEndpoint {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const ListenerEndpoint&, const ListenerEndpoint&) = default;
};

class OutboundClients;

// Removes its entry from the registry when dropped.
class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  ListenerRegistration(ListenerRegistration&& o) noexcept
      : owner_(std::exchange(o.owner_, {})), entry_(std::move(o.entry_)) {}
  ListenerRegistration& operator=(ListenerRegistration&& o) noexcept;
  ~ListenerRegistration();
  const ListenerEndpoint& endpoint() const { return entry_; }

 private:
  friend class OutboundClients;
  std::weak_ptr<OutboundClients> owner_;
  ListenerEndpoint entry_;
};

class OutboundClients : public std::enable_shared_from_this<OutboundClients> {
 public:
  using ClientResult = std::expected<std::shared_ptr<HttpClient>, std::string>;

  static std::shared_ptr<OutboundClients> create(runtime::Runtime& rt, EnvLookup env = {});

  // A new client with `settings` and the proxy: the URL when given (http, https, socks5,
  // socks5h), else the system proxy unless it points at the local proxy.
  ClientResult build_http_client(HttpClientOptions settings,
                                 const std::optional<std::string>& proxy_url);
  // A new client with `settings` and no proxy at all (neither an explicit nor the system one),
  // for targets on this machine.
  ClientResult build_direct_client(HttpClientOptions settings);
  // The runtime the clients run on.
  runtime::Runtime& runtime() const { return rt_; }
  // Replaces the global client (a blank URL means the system proxy).
  std::expected<void, std::string> init_global_http_client(std::optional<std::string> proxy_url);
  // Stores the URL as "global_proxy_url" (blank: deletes it), then applies it; serialised.
  std::expected<void, std::string> apply_global_proxy_url(const database::Database& db,
                                                          std::optional<std::string> proxy_url);

  // Applies the stored "global_proxy_url" again, serialised with `apply_global_proxy_url`. A URL
  // that cannot be applied leaves the global client without a proxy; the failure is answered.
  std::expected<void, std::string> reapply_stored_global_proxy(const database::Database& db);

  std::shared_ptr<HttpClient> global_http_client();
  std::shared_ptr<HttpClient> http_client_for_url(std::string_view url);
  std::pair<std::optional<std::string>, std::shared_ptr<HttpClient>> client_and_proxy_for_url(
      std::string_view url);
  ClientResult http_client_for_stream_check(std::string_view url);
  // The shared variant: false = no redirects, true = https only (at most 10 redirects).
  ClientResult shared_http_client(bool https_only);
  std::optional<std::string> global_proxy_url() const;
  std::uint64_t generation() const;

  void set_local_proxy_port(std::uint16_t port);
  std::uint16_t local_proxy_port() const;
  // True when one of the proxy environment variables names a loopback host with the local
  // proxy's port.
  bool system_proxy_points_to_local_proxy() const;

  // After a refused connection: a fresh system-proxy client and the generation it was built
  // for; none while an explicit proxy is set.
  std::optional<std::pair<std::shared_ptr<HttpClient>, std::uint64_t>>
  rebuild_system_proxy_client();
  // Makes the rebuilt client the global one unless the state moved on since `generation`.
  void adopt_system_proxy_client(std::shared_ptr<HttpClient> client, std::uint64_t generation);

  ListenerRegistration register_listener(std::string address, std::uint16_t port);
  std::vector<ListenerEndpoint> listener_endpoints() const;

 private:
  OutboundClients(runtime::Runtime& rt, EnvLookup env);
  friend class ListenerRegistration;
  void unregister_listener(const ListenerEndpoint& entry);
  std::shared_ptr<HttpClient> fallback_client();
  std::shared_ptr<HttpClient> direct_client();

  runtime::Runtime& rt_;
  EnvLookup env_;
  mutable std::shared_mutex mu_;  // guards the five members below
  std::optional<std::string> proxy_url_;
  std::shared_ptr<HttpClient> client_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<HttpClient> no_redirect_;
  std::shared_ptr<HttpClient> https_only_;

  std::mutex update_mu_;               // serialises store-then-apply of the global proxy URL
  mutable std::shared_mutex port_mu_;  // guards local_port_
  std::optional<std::uint16_t> local_port_;
  std::mutex once_mu_;  // guards the two once-made clients
  std::shared_ptr<HttpClient> direct_;
  std::shared_ptr<HttpClient> stream_check_;
  mutable std::shared_mutex listeners_mu_;  // guards listeners_
  std::vector<ListenerEndpoint> listeners_;
};

// The forwarder's send with the one retry of a refused connection through a rebuilt
// system-proxy client (adopted when it worked). `outbound` may be null: `fallback` serves.
awaitable<std::expected<UpstreamResponse, SendError>> send_outbound(OutboundClients* outbound,
                                                                    HttpClient& fallback,
                                                                    HttpClientRequest request);

}  // namespace tallowby::proxy
