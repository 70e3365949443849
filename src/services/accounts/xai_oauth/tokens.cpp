// Discovery of the sign-in endpoints, the refresh-token grant and the access tokens the program
// hands out. Every request goes out on the shared outbound client, which follows no redirect:
// a 3xx answer is handled as any other non-2xx one, so a refresh token never reaches a host an
// answer names.

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/upstream_body.hpp"
#include "services/accounts/codex_oauth/oauth.hpp"
#include "services/accounts/signin_accounts.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::accounts::xai_oauth {

namespace {

using Kind = XaiOAuthError::Kind;
namespace http = tallowby::proxy;

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace xai_tokens_detail {

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

}  // namespace xai_tokens_detail

namespace {

using xai_tokens_detail::Origin;

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

// Scheme and host lower-cased, the explicit port or the scheme's; none for a text that is not
// an absolute URL with a host or that carries user information.
std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) {
    return std::nullopt;
  }
  Origin o;
  o.scheme = core::ascii_lower(parsed->scheme());
  o.host = core::ascii_lower(parsed->encoded_host());
  if (o.host.empty()) {
    return std::nullopt;
  }
  if (parsed->has_port()) {
    if (parsed->port().empty()) {
      return std::nullopt;
    }
    o.port = parsed->port_number();
    if (o.port == 0) {
      return std::nullopt;
    }
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

bool same_origin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

http::HttpClientRequest request_to(std::string method, std::string url) {
  http::HttpClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = {{"User-Agent", std::string(kUserAgent)}};
  return r;
}

}  // namespace

XaiStatus check_xai_endpoint_host(std::string_view url, std::string_view signin_origin) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    return xai_fail(Kind::ParseError, "xAI 认证端点 URL 无效");
  }
  auto found = origin_of(url);
  auto trusted = origin_of(signin_origin);
  if (!found || !trusted || !same_origin(*found, *trusted)) {
    return xai_fail(Kind::ParseError, "xAI discovery 返回了不受信任的认证端点");
  }
  return {};
}

std::string format_oauth_http_error(std::uint16_t status, const json::Value& body) {
  if (auto code = codex_oauth::oauth_error_string(body)) {
    return fmt::format("HTTP {} ({})", status, *code);
  }
  return fmt::format("HTTP {}", status);
}

awaitable<XaiResult<json::Value>> read_oauth_json_response(http::UpstreamResponse& reply) {
  if (reply.body.announced_length && *reply.body.announced_length > kMaxReplyBytes) {
    co_return xai_fail(Kind::ParseError, "OAuth 响应超过大小限制");
  }
  auto collected =
      co_await http::collect_upstream_body(std::move(reply.body), kMaxReplyBytes, nullptr);
  if (!collected) {
    if (collected.error().kind == http::ProxyErrorKind::UpstreamBodyTooLarge) {
      co_return xai_fail(Kind::ParseError, "OAuth 响应超过大小限制");
    }
    co_return xai_fail(Kind::NetworkError, collected.error().message);
  }
  auto parsed = json::parse(collected->bytes);
  if (!parsed) {
    co_return xai_fail(Kind::ParseError, "OAuth 响应不是有效 JSON");
  }
  co_return std::move(*parsed);
}

awaitable<XaiResult<XaiEndpoints>> XaiOAuthManager::fetch_xai_discovery() {
  {
    auto g = co_await discovery_lock_.lock_shared();
    if (discovery_cache_) {
      co_return *discovery_cache_;
    }
  }
  std::shared_ptr<http::HttpClient> client = env_.client ? env_.client() : nullptr;
  if (!client) {
    co_return xai_fail(Kind::NetworkError, "no outbound HTTP client");
  }
  std::string origin = env_.signin_origin;
  while (!origin.empty() && origin.back() == '/') {
    origin.pop_back();
  }
  auto sent =
      co_await client->send(request_to("GET", origin + "/.well-known/openid-configuration"));
  if (!sent) {
    co_return xai_fail(Kind::NetworkError, sent.error().text);
  }
  const std::uint16_t status = sent->status;
  auto body = co_await read_oauth_json_response(*sent);
  if (!body) {
    co_return std::unexpected(std::move(body.error()));
  }
  if (status < 200 || status >= 300) {
    co_return xai_fail(Kind::NetworkError, fmt::format("xAI discovery 请求失败: HTTP {}", status));
  }
  auto doc = models::from_value<models::DiscoveryDocument>(*body);
  if (!doc) {
    co_return xai_fail(Kind::ParseError, "xAI discovery 响应字段无效");
  }
  std::string issuer = doc->issuer;
  while (!issuer.empty() && issuer.back() == '/') {
    issuer.pop_back();
  }
  // The issuer is the sign-in origin itself: same scheme, host and port, and no path.
  auto found = origin_of(issuer);
  auto trusted = origin_of(origin);
  auto parsed_issuer = boost::urls::parse_absolute_uri(issuer);
  if (!found || !trusted || !same_origin(*found, *trusted) || !parsed_issuer ||
      !parsed_issuer->encoded_path().empty() || parsed_issuer->has_query() ||
      parsed_issuer->has_fragment()) {
    co_return xai_fail(Kind::ParseError, "xAI discovery issuer 不匹配");
  }
  for (const std::string* url : {&doc->token_endpoint, &doc->device_authorization_endpoint}) {
    if (auto ok = check_xai_endpoint_host(*url, origin); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }
  XaiEndpoints endpoints{doc->token_endpoint, doc->device_authorization_endpoint};
  {
    auto g = co_await discovery_lock_.lock();
    discovery_cache_ = endpoints;
  }
  TLOG_DEBUG(kLogTarget, "[XaiOAuth] discovery 完成");
  co_return endpoints;
}

awaitable<XaiResult<models::OAuthTokenResponse>> XaiOAuthManager::refresh_xai_access_token(
    std::string refresh_token) {
  auto endpoints = co_await fetch_xai_discovery();
  if (!endpoints) {
    co_return std::unexpected(std::move(endpoints.error()));
  }
  std::shared_ptr<http::HttpClient> client = env_.client ? env_.client() : nullptr;
  if (!client) {
    co_return xai_fail(Kind::NetworkError, "no outbound HTTP client");
  }
  http::HttpClientRequest request = request_to("POST", endpoints->token_endpoint);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::make_shared<const std::string>(
      usage_http::form_encode({{"grant_type", "refresh_token"},
                               {"client_id", std::string(kClientId)},
                               {"refresh_token", refresh_token},
                               {"scope", std::string(kRefreshScope)}}));
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return xai_fail(Kind::NetworkError, sent.error().text);
  }
  const std::uint16_t status = sent->status;
  auto body = co_await read_oauth_json_response(*sent);
  if (status == 401 || status == 403) {
    co_return xai_fail(Kind::RefreshTokenInvalid);
  }
  if (!body) {
    if (status == 400) {
      co_return xai_fail(Kind::RefreshTokenInvalid);
    }
    co_return std::unexpected(std::move(body.error()));
  }
  if (auto code = codex_oauth::oauth_error_string(*body)) {
    if (*code == "invalid_grant" || *code == "invalid_token") {
      co_return xai_fail(Kind::RefreshTokenInvalid);
    }
    co_return xai_fail(Kind::TokenFetchFailed, format_oauth_http_error(status, *body));
  }
  if (status < 200 || status >= 300) {
    co_return xai_fail(Kind::TokenFetchFailed, fmt::format("HTTP {}", status));
  }
  auto tokens = models::from_value<models::OAuthTokenResponse>(*body);
  if (!tokens) {
    co_return xai_fail(Kind::ParseError, "OAuth Token 响应字段无效");
  }
  if (core::trim_white_space(tokens->access_token).empty()) {
    co_return xai_fail(Kind::TokenFetchFailed, "成功响应缺少 access_token");
  }
  co_return std::move(*tokens);
}

awaitable<std::optional<CachedXaiToken>> XaiOAuthManager::cached_token_entry(
    std::string account_id) {
  auto g = co_await tokens_lock_.lock_shared();
  auto it = access_tokens_.find(account_id);
  if (it == access_tokens_.end()) {
    co_return std::nullopt;
  }
  co_return it->second;
}

awaitable<std::optional<std::string>> XaiOAuthManager::cached_xai_access_token(
    std::string account_id) {
  {
    auto g = co_await accounts_lock_.lock_shared();
    if (!xai_account_is_usable(accounts_, account_id)) {
      co_return std::nullopt;
    }
  }
  auto entry = co_await cached_token_entry(account_id);
  if (!entry || codex_oauth::xai_token_expires_soon(entry->expires_at_ms, now())) {
    co_return std::nullopt;
  }
  co_return entry->access_token;
}

awaitable<std::shared_ptr<runtime::AsyncMutex>> XaiOAuthManager::xai_refresh_lock(
    std::string account_id) {
  co_return co_await shared_entry_for(refresh_locks_lock_, refresh_locks_, account_id);
}

awaitable<XaiResult<std::string>> XaiOAuthManager::mark_reauth(const std::string& account_id) {
  auto store_guard = co_await store_lock_.lock();
  XaiAccounts copy = co_await accounts_snapshot();
  auto it = copy.find(account_id);
  if (it == copy.end()) {
    co_return xai_fail(Kind::AccountNotFound, account_id);
  }
  it->second.requires_reauth = true;
  std::optional<std::string> def = co_await stored_default();
  if (!def || *def == account_id || !xai_account_is_usable(copy, *def)) {
    def = latest_usable_xai_account_id(copy);
  }
  if (auto saved = co_await save_xai_oauth_store(std::move(copy), def); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  {
    auto g = co_await tokens_lock_.lock();
    access_tokens_.erase(account_id);
  }
  TLOG_WARN(kLogTarget, "[XaiOAuth] 账号 {} 的 Refresh Token 已失效，需要重新登录", account_id);
  co_return xai_fail(Kind::ReauthRequired, account_id);
}

awaitable<XaiResult<std::string>> XaiOAuthManager::get_valid_xai_access_token(
    std::string account_id) {
  if (auto hit = co_await cached_xai_access_token(account_id)) {
    co_return *hit;
  }
  std::shared_ptr<runtime::AsyncMutex> refresh_mutex = co_await xai_refresh_lock(account_id);
  auto refresh_guard = co_await refresh_mutex->lock();
  if (auto hit = co_await cached_xai_access_token(account_id)) {
    co_return *hit;
  }
  std::string stored_refresh;
  {
    auto g = co_await accounts_lock_.lock_shared();
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) {
      co_return xai_fail(Kind::AccountNotFound, account_id);
    }
    if (it->second.requires_reauth) {
      co_return xai_fail(Kind::ReauthRequired, account_id);
    }
    stored_refresh = it->second.refresh_token;
  }
  std::string used = stored_refresh;
  auto response = co_await refresh_xai_access_token(used);
  if (!response && response.error().kind == Kind::RefreshTokenInvalid) {
    // The Grok CLI may hold a newer refresh token of this same account (it refreshed on its
    // own); its file must name the account, and the token's own subject must agree.
    std::optional<models::OAuthTokenResponse> taken_over;
    auto cli = read_cli_login();
    if (cli && cli->user_id == account_id && cli->refresh_token &&
        *cli->refresh_token != stored_refresh) {
      auto second = co_await refresh_xai_access_token(*cli->refresh_token);
      if (!second && second.error().kind != Kind::RefreshTokenInvalid) {
        co_return std::unexpected(std::move(second.error()));
      }
      if (second) {
        auto identity = codex_oauth::xai_identity_from_tokens(*second);
        if (!identity || identity->key == account_id) {
          taken_over = std::move(*second);
          used = *cli->refresh_token;
        } else {
          TLOG_WARN(kLogTarget, "[XaiOAuth] Grok CLI 的登录不属于账号 {}，未接管", account_id);
        }
      }
    }
    if (!taken_over) {
      co_return co_await mark_reauth(account_id);
    }
    response = std::move(*taken_over);
  }
  if (!response) {
    co_return std::unexpected(std::move(response.error()));
  }
  std::string kept;
  CachedXaiToken cached;
  {
    auto store_guard = co_await store_lock_.lock();
    XaiAccounts copy = co_await accounts_snapshot();
    auto it = copy.find(account_id);
    if (it == copy.end()) {
      co_return xai_fail(Kind::AccountNotFound, account_id);
    }
    if (it->second.requires_reauth) {
      co_return xai_fail(Kind::ReauthRequired, account_id);
    }
    if (it->second.refresh_token != stored_refresh) {
      co_return xai_fail(Kind::TokenFetchFailed, "账号认证状态已变化，请重试请求");
    }
    const auto& rotated = response->refresh_token;
    kept = rotated && !core::trim_white_space(*rotated).empty() ? *rotated : used;
    if (kept != stored_refresh) {
      it->second.refresh_token = kept;
      const std::optional<std::string> def = xai_default_for(copy, co_await stored_default());
      if (auto saved = co_await save_xai_oauth_store(std::move(copy), def); !saved) {
        co_return std::unexpected(std::move(saved.error()));
      }
    }
    cached = CachedXaiToken{response->access_token,
                            token_expiry_from_expires_in(response->expires_in, now())};
    auto g = co_await tokens_lock_.lock();
    access_tokens_[account_id] = cached;
  }
  if (kept != used) {
    co_await sync_refreshed_tokens_to_grok_cli(account_id, used, cached);
  }
  co_return cached.access_token;
}

awaitable<std::optional<tools::grok::GrokLoginIdentity>>
XaiOAuthManager::sync_refreshed_tokens_to_grok_cli(std::string account_id,
                                                   std::string previous_refresh_token,
                                                   CachedXaiToken token) {
  std::optional<XaiAccountData> record;
  {
    auto g = co_await accounts_lock_.lock_shared();
    if (auto it = accounts_.find(account_id); it != accounts_.end()) {
      record = it->second;
    }
  }
  const auto path = grok_auth_path();
  if (!record || path.empty()) {
    co_return std::nullopt;
  }
  const auto entry =
      xai_account_from_tokens(*record, token.access_token, token.expires_at_ms, now());
  const GrokSyncOutcome outcome =
      sync_grok_cli_login(path, grok_client(), previous_refresh_token, entry);
  switch (outcome.kind) {
    case GrokSyncOutcome::Kind::Written:
      TLOG_INFO(kLogTarget, "[XaiOAuth] 已把刷新后的令牌同步给 Grok CLI（account={}）", account_id);
      co_return outcome.written_login;
    case GrokSyncOutcome::Kind::NotApplicable:
      break;
    case GrokSyncOutcome::Kind::Failed:
      TLOG_WARN(kLogTarget, "[XaiOAuth] 同步刷新后的令牌给 Grok CLI 失败（account={}）: {}",
                account_id, outcome.failure);
      break;
  }
  co_return std::nullopt;
}

}  // namespace tallowby::services::accounts::xai_oauth
