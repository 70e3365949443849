#include "proxy/outbound_clients.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/settings_keys.hpp"
#include "proxy/ip_text.hpp"
#include "proxy/raw_client/raw_client.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kOutboundClientsLog = "tallowby_lib::proxy::http_client";
constexpr std::array<std::string_view, 6> kProxyEnvNames = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};

bool loopback_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  const std::string lower = core::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return true;
  }
  std::string_view bare = host;
  while (!bare.empty() && bare.front() == '[') {
    bare.remove_prefix(1);
  }
  while (!bare.empty() && bare.back() == ']') {
    bare.remove_suffix(1);
  }
  // Here an IPv4-mapped address is not loopback: only a bracketed ::1 or 127.x is.
  return core::ascii_lower(bare).find("::ffff:") == std::string::npos && is_loopback_ip(bare);
}

std::optional<std::string> default_env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str()); v != nullptr) {
    return std::string(v);
  }
  return std::nullopt;
}

bool supported_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

std::optional<std::string> non_blank(std::optional<std::string> url) {
  if (url && core::trim_white_space(*url).empty()) {
    return std::nullopt;
  }
  return url;
}

}  // namespace

std::string redact_proxy_url(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (u) {
    std::string host = u->has_authority() && !u->encoded_host().empty()
                           ? std::string(u->encoded_host())
                           : std::string("?");
    if (u->has_port()) {
      return fmt::format("{}://{}:{}", u->scheme(), host, u->port());
    }
    return fmt::format("{}://{}", u->scheme(), host);
  }
  if (url.size() <= 20) {
    return std::string(url);
  }
  std::size_t cut = 20;
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return fmt::format("{}...", url.substr(0, cut));
}

bool is_loopback_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) {
    return false;
  }
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return (u->host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return is_loopback_ip(u->host_ipv6_address().to_string());
    default:
      return loopback_host(u->encoded_host());
  }
}

HttpClientOptions default_client_settings() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.total_timeout = std::chrono::seconds(600);
  o.tcp_keepalive = std::chrono::seconds(60);
  o.max_idle_connections = 10;
  // The shared root set, where tests add the authority they make.
  o.tls_roots = &raw_client::TlsRoots::shared();
  return o;
}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& o) noexcept {
  if (this != &o) {
    if (auto owner = owner_.lock()) {
      owner->unregister_listener(entry_);
    }
    owner_ = std::exchange(o.owner_, {});
    entry_ = std::move(o.entry_);
  }
  return *this;
}

ListenerRegistration::~ListenerRegistration() {
  if (auto owner = owner_.lock()) {
    owner->unregister_listener(entry_);
  }
}

std::shared_ptr<OutboundClients> OutboundClients::create(runtime::Runtime& rt, EnvLookup env) {
  return std::shared_ptr<OutboundClients>(new OutboundClients(rt, std::move(env)));
}

OutboundClients::OutboundClients(runtime::Runtime& rt, EnvLookup env)
    : rt_(rt), env_(env ? std::move(env) : EnvLookup(default_env)) {}

std::uint16_t OutboundClients::local_proxy_port() const {
  std::shared_lock lock(port_mu_);
  return local_port_.value_or(kDefaultLocalProxyPort);
}

void OutboundClients::set_local_proxy_port(std::uint16_t port) {
  std::unique_lock lock(port_mu_);
  const bool first = !local_port_.has_value();
  local_port_ = port;
  lock.unlock();
  if (first) {
    TLOG_DEBUG(kOutboundClientsLog, "[GlobalProxy] Initialized Tallowby proxy port to {}", port);
  } else {
    TLOG_DEBUG(kOutboundClientsLog, "[GlobalProxy] Updated Tallowby proxy port to {}", port);
  }
}

bool OutboundClients::system_proxy_points_to_local_proxy() const {
  const std::uint16_t own = local_proxy_port();
  for (std::string_view name : kProxyEnvNames) {
    auto value = env_(name);
    if (!value) {
      continue;
    }
    std::string v(core::trim_white_space(*value));
    if (v.empty()) {
      continue;
    }
    auto u = boost::urls::parse_absolute_uri(v);
    std::string with_scheme;
    if (!u || !u->has_authority()) {
      with_scheme = "http://" + v;
      u = boost::urls::parse_absolute_uri(with_scheme);
    }
    if (!u || !u->has_authority() || u->encoded_host().empty()) {
      continue;
    }
    const std::string host(u->encoded_host());
    if (loopback_host(host) && u->has_port() && u->port_number() == own) {
      return true;
    }
  }
  return false;
}

OutboundClients::ClientResult OutboundClients::build_http_client(
    HttpClientOptions settings, const std::optional<std::string>& given_url) {
  // Blanks around the URL are not part of it (a URL reader drops them): "  socks5://h:1 " names
  // the proxy "socks5://h:1".
  std::optional<std::string> proxy_url;
  if (given_url) {
    proxy_url = std::string(core::trim_white_space(*given_url));
  }
  if (proxy_url) {
    auto u = boost::urls::parse_absolute_uri(*proxy_url);
    if (!u) {
      return std::unexpected(fmt::format("Invalid proxy URL '{}': {}", redact_proxy_url(*proxy_url),
                                         u.error().message()));
    }
    if (!supported_scheme(u->scheme())) {
      return std::unexpected(fmt::format(
          "Invalid proxy scheme '{}' in URL '{}'. Supported: http, https, socks5, socks5h",
          u->scheme(), redact_proxy_url(*proxy_url)));
    }
    if (!u->has_authority() || u->encoded_host().empty()) {
      return std::unexpected(
          fmt::format("Invalid proxy URL '{}': {}", redact_proxy_url(*proxy_url), "empty host"));
    }
    settings.proxy = *proxy_url;
    settings.system_proxy = false;
    TLOG_DEBUG(kOutboundClientsLog, "[GlobalProxy] Proxy configured: {}", redact_proxy_url(*proxy_url));
  } else if (system_proxy_points_to_local_proxy()) {
    settings.proxy.clear();
    settings.system_proxy = false;
    TLOG_WARN(kOutboundClientsLog,
              "[GlobalProxy] System proxy points to localhost, bypassing to avoid recursion");
  } else {
    settings.proxy.clear();
    settings.system_proxy = true;
    TLOG_DEBUG(kOutboundClientsLog, "[GlobalProxy] Following system proxy (no explicit proxy configured)");
  }
  try {
    return std::make_shared<HttpClient>(rt_, std::move(settings));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to build HTTP client: {}", e.what()));
  }
}

std::expected<void, std::string> OutboundClients::init_global_http_client(
    std::optional<std::string> proxy_url) {
  proxy_url = non_blank(std::move(proxy_url));
  auto built = build_http_client(default_client_settings(), proxy_url);
  if (!built) {
    return std::unexpected(built.error());
  }
  std::shared_ptr<HttpClient> old;
  std::shared_ptr<HttpClient> old_a;
  std::shared_ptr<HttpClient> old_b;
  {
    std::unique_lock lock(mu_);
    proxy_url_ = proxy_url;
    old = std::exchange(client_, std::move(*built));
    ++generation_;
    old_a = std::exchange(no_redirect_, nullptr);
    old_b = std::exchange(https_only_, nullptr);
  }
  TLOG_INFO(kOutboundClientsLog, "[GlobalProxy] Applied: {}",
            proxy_url ? redact_proxy_url(*proxy_url) : std::string("direct connection"));
  return {};
}

std::expected<void, std::string> OutboundClients::apply_global_proxy_url(
    const database::Database& db, std::optional<std::string> proxy_url) {
  std::lock_guard lock(update_mu_);
  proxy_url = non_blank(std::move(proxy_url));
  std::optional<std::string> stored;
  if (proxy_url) {
    stored = std::string(core::trim_white_space(*proxy_url));
  }
  if (auto st = database::dao::set_global_proxy_url(
          db, stored ? std::optional<std::string_view>(*stored) : std::nullopt);
      !st) {
    return std::unexpected(st.error().display());
  }
  return init_global_http_client(std::move(stored));
}

std::expected<void, std::string> OutboundClients::reapply_stored_global_proxy(
    const database::Database& db) {
  std::lock_guard lock(update_mu_);
  auto stored = database::dao::load_global_proxy_url(db);
  if (!stored) {
    return std::unexpected(stored.error().display());
  }
  auto applied = init_global_http_client(*stored);
  if (!applied) {
    (void)init_global_http_client(std::nullopt);
    return applied;
  }
  return {};
}

std::shared_ptr<HttpClient> OutboundClients::fallback_client() {
  TLOG_WARN(kOutboundClientsLog, "[GlobalProxy] [GP-004] Client not initialized, using fallback");
  if (auto built = build_http_client(default_client_settings(), std::nullopt)) {
    return std::move(*built);
  }
  return std::make_shared<HttpClient>(rt_, default_client_settings());
}

std::shared_ptr<HttpClient> OutboundClients::global_http_client() {
  {
    std::shared_lock lock(mu_);
    if (client_) {
      return client_;
    }
  }
  return fallback_client();
}

OutboundClients::ClientResult OutboundClients::build_direct_client(HttpClientOptions settings) {
  settings.proxy.clear();
  settings.system_proxy = false;
  try {
    return std::make_shared<HttpClient>(rt_, std::move(settings));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::shared_ptr<HttpClient> OutboundClients::direct_client() {
  std::lock_guard lock(once_mu_);
  if (!direct_) {
    direct_ = std::make_shared<HttpClient>(rt_, default_client_settings());
  }
  return direct_;
}

std::shared_ptr<HttpClient> OutboundClients::http_client_for_url(std::string_view url) {
  return is_loopback_url(url) ? direct_client() : global_http_client();
}

std::pair<std::optional<std::string>, std::shared_ptr<HttpClient>>
OutboundClients::client_and_proxy_for_url(std::string_view url) {
  if (is_loopback_url(url)) {
    return {std::nullopt, direct_client()};
  }
  {
    std::shared_lock lock(mu_);
    if (client_) {
      return {proxy_url_, client_};
    }
  }
  return {std::nullopt, fallback_client()};
}

OutboundClients::ClientResult OutboundClients::http_client_for_stream_check(std::string_view url) {
  if (!is_loopback_url(url)) {
    return shared_http_client(false);
  }
  std::lock_guard lock(once_mu_);
  if (!stream_check_) {
    stream_check_ = std::make_shared<HttpClient>(rt_, default_client_settings());
  }
  return stream_check_;
}

OutboundClients::ClientResult OutboundClients::shared_http_client(bool https_only) {
  for (;;) {
    std::uint64_t seen = 0;
    std::optional<std::string> url;
    {
      std::shared_lock lock(mu_);
      const auto& slot = https_only ? https_only_ : no_redirect_;
      if (slot) {
        return slot;
      }
      seen = generation_;
      url = proxy_url_;
    }
    HttpClientOptions settings = default_client_settings();
    if (https_only) {
      settings.https_only = true;
      settings.max_redirects = 10;
    }
    auto built = build_http_client(std::move(settings), url);
    if (!built) {
      return built;
    }
    std::unique_lock lock(mu_);
    if (generation_ != seen) {
      continue;  // the global client was rebuilt meanwhile: build for the new setting
    }
    auto& slot = https_only ? https_only_ : no_redirect_;
    if (!slot) {
      slot = std::move(*built);
    }
    return slot;
  }
}

std::optional<std::string> OutboundClients::global_proxy_url() const {
  std::shared_lock lock(mu_);
  return proxy_url_;
}

std::uint64_t OutboundClients::generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

std::optional<std::pair<std::shared_ptr<HttpClient>, std::uint64_t>>
OutboundClients::rebuild_system_proxy_client() {
  std::uint64_t seen = 0;
  {
    std::shared_lock lock(mu_);
    if (proxy_url_) {
      return std::nullopt;
    }
    seen = generation_;
  }
  auto built = build_http_client(default_client_settings(), std::nullopt);
  if (!built) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*built), seen);
}

void OutboundClients::adopt_system_proxy_client(std::shared_ptr<HttpClient> client,
                                                std::uint64_t generation) {
  std::shared_ptr<HttpClient> old;
  std::shared_ptr<HttpClient> old_a;
  std::shared_ptr<HttpClient> old_b;
  {
    std::unique_lock lock(mu_);
    if (generation_ != generation) {
      return;  // the user changed the proxy meanwhile: their choice stays
    }
    old = std::exchange(client_, std::move(client));
    ++generation_;
    old_a = std::exchange(no_redirect_, nullptr);
    old_b = std::exchange(https_only_, nullptr);
  }
  TLOG_INFO(kOutboundClientsLog,
            "[GlobalProxy] [GP-011] System proxy changed, rebuilt client for the current one");
}

ListenerRegistration OutboundClients::register_listener(std::string address, std::uint16_t port) {
  ListenerRegistration r;
  r.owner_ = weak_from_this();
  r.entry_ = ListenerEndpoint{std::move(address), port};
  std::unique_lock lock(listeners_mu_);
  listeners_.push_back(r.entry_);
  return r;
}

void OutboundClients::unregister_listener(const ListenerEndpoint& entry) {
  std::unique_lock lock(listeners_mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (*it == entry) {
      *it = std::move(listeners_.back());
      listeners_.pop_back();
      return;
    }
  }
}

std::vector<ListenerEndpoint> OutboundClients::listener_endpoints() const {
  std::shared_lock lock(listeners_mu_);
  return listeners_;
}

awaitable<std::expected<UpstreamResponse, SendError>> send_outbound(OutboundClients* outbound,
                                                                    HttpClient& fallback,
                                                                    HttpClientRequest request) {
  // `request` stays in this frame for both sends: the retry needs no copy made in advance. Both
  // sends go through one await, which keeps the frame small enough for asio's recycled blocks.
  HttpClient* through = &fallback;
  // Both clients are held to the end, as the answer may still be read through them.
  std::shared_ptr<HttpClient> first;
  std::shared_ptr<HttpClient> rebuilt_client;
  bool may_retry = false;
  if (outbound != nullptr) {
    auto [proxy_url, client] = outbound->client_and_proxy_for_url(request.url);
    may_retry = !proxy_url && !is_loopback_url(request.url);
    first = std::move(client);
    through = first.get();
  }
  std::uint64_t rebuilt_generation = 0;
  for (bool retry = false;; retry = true) {
    auto sent = co_await through->send_held(request);
    if (retry) {
      if (sent) {
        outbound->adopt_system_proxy_client(rebuilt_client, rebuilt_generation);
      }
      co_return sent;
    }
    if (sent || !may_retry || sent.error().failure != SendFailure::ConnectionRefused) {
      co_return sent;
    }
    // The system proxy may have changed under us (a proxy program stopped or moved).
    auto rebuilt = outbound->rebuild_system_proxy_client();
    if (!rebuilt) {
      co_return sent;
    }
    rebuilt_client = std::move(rebuilt->first);
    rebuilt_generation = rebuilt->second;
    through = rebuilt_client.get();
  }
}

}  // namespace tallowby::proxy
