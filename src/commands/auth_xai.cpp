// The sign-in centre's xAI kind: the device-code sign-in at the endpoints OpenID discovery
// names, paced by the service's interval (raised by "slow_down", at most 63 s), the checks of a
// granted answer (refresh token, stable subject), and the account list, default, removal and
// sign-out over the xAI accounts manager. Replies are read up to 64 KiB; the device code goes out
// on the manager's client, which follows no redirect.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "commands/auth_kinds.hpp"
#include "core/log.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "services/accounts/signin_checks.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::commands::auth::detail {

namespace {

namespace xo = services::accounts::xai_oauth;
using AuthXaiKind = xo::XaiOAuthError::Kind;
using models::ManagedAuthAccount;
using models::ManagedAuthStatus;

constexpr std::string_view kScope =
    "openid profile email offline_access grok-cli:access api:access";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::uint64_t kMaxIntervalSecs = 63;

AppError xai_error(AuthXaiKind kind, std::string text = {}) {
  return manager_error(xo::XaiOAuthError::of(kind, std::move(text)).display());
}
AppError xai_error(const xo::XaiOAuthError& e) { return manager_error(e.display()); }

Result<std::shared_ptr<xo::XaiOAuthManager>> xai_manager(const AuthDeps& deps) {
  auto manager = deps.xai ? deps.xai() : nullptr;
  if (!manager) {
    return fail(AppError::message("xAI accounts manager is not available"));
  }
  return manager;
}
Result<std::shared_ptr<XaiDeviceLogins>> xai_logins(const AuthDeps& deps) {
  auto logins = deps.xai_logins ? deps.xai_logins() : nullptr;
  if (!logins) {
    return fail(AppError::message("xAI sign-in table is not available"));
  }
  return logins;
}

std::int64_t now_of(const xo::XaiOAuthManager& manager) {
  return manager.env().now_ms ? manager.env().now_ms()
                              : services::accounts::codex_oauth::now_unix_ms();
}

std::int64_t saturating_add_ms(std::int64_t now_ms, std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > static_cast<std::uint64_t>((kMax - now_ms) / 1000)) {
    return kMax;
  }
  return now_ms + static_cast<std::int64_t>(seconds) * 1000;
}

proxy::HttpClientRequest auth_xai_form_post(std::string url, const services::usage_http::QueryPairs& form) {
  proxy::HttpClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"User-Agent", std::string(xo::kUserAgent)},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = std::make_shared<const std::string>(services::usage_http::form_encode(form));
  return req;
}

// Sends and reads the JSON reply (at most 64 KiB).
awaitable<std::expected<std::pair<std::uint16_t, json::Value>, AppError>> exchange(
    const xo::XaiOAuthManager& manager, proxy::HttpClientRequest request) {
  auto client = manager.env().client ? manager.env().client() : nullptr;
  if (!client) {
    co_return std::unexpected(xai_error(AuthXaiKind::NetworkError, "no HTTP client"));
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(xai_error(AuthXaiKind::NetworkError, sent.error().text));
  }
  const std::uint16_t status = sent->status;
  auto body = co_await xo::read_oauth_json_response(*sent);
  if (!body) {
    co_return std::unexpected(xai_error(body.error()));
  }
  co_return std::pair{status, std::move(*body)};
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Default first, usable before those needing a new sign-in, newest first, then the label.
std::vector<ManagedAuthAccount> sorted_entries(const xo::XaiAccounts& accounts,
                                               const std::optional<std::string>& default_id) {
  std::vector<ManagedAuthAccount> out;
  for (const auto& [id, a] : accounts) {
    out.push_back(models::managed_xai_account(id, a.login, a.authenticated_at, a.requires_reauth,
                                              default_id));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (x.is_default != y.is_default) {
      return x.is_default;
    }
    if (x.requires_reauth != y.requires_reauth) {
      return !x.requires_reauth;
    }
    if (x.authenticated_at != y.authenticated_at) {
      return x.authenticated_at > y.authenticated_at;
    }
    return x.login < y.login;
  });
  return out;
}

}  // namespace

Result<models::xai::DeviceCodeResponse> parse_device_code_response(const json::Value& value) {
  auto reply = models::from_value<models::xai::DeviceCodeResponse>(value);
  if (!reply) {
    return fail(xai_error(AuthXaiKind::ParseError, "设备授权响应字段无效"));
  }
  return std::move(*reply);
}

std::uint64_t xai_poll_interval_secs(std::uint64_t interval) {
  if (interval == 0) {
    return 4;
  }
  return interval < 60 ? interval + 3 : kMaxIntervalSecs;
}

std::uint64_t xai_lifetime_secs(std::uint64_t expires_in) {
  return std::clamp<std::uint64_t>(expires_in, 1, 86'400);
}

awaitable<StartOutcome> xai_start(const AuthDeps& deps, const StartLoginArgs&) {
  auto manager = CO_TRY(xai_manager(deps));
  auto logins = CO_TRY(xai_logins(deps));
  auto read = co_await manager->handle_lock().lock_shared();
  auto endpoints = co_await manager->fetch_xai_discovery();
  if (!endpoints) {
    co_return fail(xai_error(endpoints.error()));
  }
  auto request =
      auth_xai_form_post(endpoints->device_authorization_endpoint,
                {{"client_id", std::string(xo::kClientId)}, {"scope", std::string(kScope)}});
  CO_TRY_ASSIGN(auto answer, co_await exchange(*manager, std::move(request)));
  if (!is_2xx(answer.first)) {
    co_return fail(xai_error(AuthXaiKind::TokenFetchFailed,
                             xo::format_oauth_http_error(answer.first, answer.second)));
  }
  auto reply = CO_TRY(parse_device_code_response(answer.second));
  const std::uint64_t interval = xai_poll_interval_secs(reply.interval);
  const std::uint64_t lifetime = xai_lifetime_secs(reply.expires_in);
  const std::int64_t now = now_of(*manager);
  {
    std::lock_guard lock(logins->mu);
    std::erase_if(logins->logins, [now](const auto& kv) { return kv.second.expires_at_ms <= now; });
    logins->logins[reply.device_code] = XaiPendingLogin{
        .token_endpoint = endpoints->token_endpoint,
        .expires_at_ms = saturating_add_ms(now, lifetime),
        .interval_secs = interval,
        .next_request_ms = now,
    };
  }
  co_await manager->add_pending_login(reply.device_code);
  co_return models::new_login_start(
      std::string(models::kAuthXaiOAuth), std::move(reply.device_code), std::move(reply.user_code),
      reply.verification_uri_complete ? std::move(*reply.verification_uri_complete)
                                      : std::move(reply.verification_uri),
      lifetime, interval);
}

awaitable<PollOutcome> xai_poll(const AuthDeps& deps, const PollArgs& args) {
  auto manager = CO_TRY(xai_manager(deps));
  auto logins = CO_TRY(xai_logins(deps));
  // One poll at a time, and no other user of the accounts while it runs.
  auto write = co_await manager->handle_lock().lock();
  const std::int64_t now = now_of(*manager);
  const std::string& code = args.device_code;
  const std::function<awaitable<void>()> forget = [&]() -> awaitable<void> {
    {
      std::lock_guard lock(logins->mu);
      logins->logins.erase(code);
    }
    co_await manager->remove_pending_login(code);
  };
  XaiPendingLogin pending;
  {
    std::lock_guard lock(logins->mu);
    auto it = logins->logins.find(code);
    if (it == logins->logins.end()) {
      co_return fail(xai_error(AuthXaiKind::TokenFetchFailed, "Device Code 不存在，请重新启动登录"));
    }
    pending = it->second;
  }
  if (now >= pending.expires_at_ms) {
    co_await forget();
    co_return fail(xai_error(AuthXaiKind::ExpiredToken));
  }
  if (now < pending.next_request_ms) {
    co_return std::nullopt;
  }
  {
    std::lock_guard lock(logins->mu);
    if (auto it = logins->logins.find(code); it != logins->logins.end()) {
      it->second.next_request_ms = saturating_add_ms(now, it->second.interval_secs);
    }
  }
  auto request = auth_xai_form_post(pending.token_endpoint, {{"grant_type", std::string(kDeviceGrant)},
                                                    {"client_id", std::string(xo::kClientId)},
                                                    {"device_code", code}});
  CO_TRY_ASSIGN(auto answer, co_await exchange(*manager, std::move(request)));
  const auto& [status, body] = answer;
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    const std::string error = body["error"].get<std::string>();
    if (error == "access_denied") {
      co_await forget();
      co_return fail(xai_error(AuthXaiKind::AccessDenied));
    }
    if (error == "expired_token") {
      co_await forget();
      co_return fail(xai_error(AuthXaiKind::ExpiredToken));
    }
    if (error == "authorization_pending") {
      co_return std::nullopt;
    }
    if (error == "slow_down") {
      std::lock_guard lock(logins->mu);
      if (auto it = logins->logins.find(code); it != logins->logins.end()) {
        it->second.interval_secs = std::min(it->second.interval_secs + 5, kMaxIntervalSecs);
        it->second.next_request_ms = saturating_add_ms(now, it->second.interval_secs);
      }
      co_return std::nullopt;
    }
    co_return fail(xai_error(AuthXaiKind::TokenFetchFailed, xo::format_oauth_http_error(status, body)));
  }
  if (!is_2xx(status)) {
    co_return fail(xai_error(AuthXaiKind::TokenFetchFailed, fmt::format("HTTP {}", status)));
  }
  auto tokens = models::from_value<models::OAuthTokenResponse>(body);
  if (!tokens) {
    co_return fail(xai_error(AuthXaiKind::ParseError, "OAuth Token 响应字段无效"));
  }
  if (core::trim_white_space(tokens->access_token).empty()) {
    co_return fail(xai_error(AuthXaiKind::TokenFetchFailed, "成功响应缺少 access_token"));
  }
  auto refresh = services::accounts::require_xai_refresh_token(tokens->refresh_token);
  if (!refresh) {
    co_return fail(xai_error(refresh.error()));
  }
  auto identity = services::accounts::require_xai_stable_subject(
      services::accounts::codex_oauth::xai_identity_from_tokens(*tokens));
  if (!identity) {
    co_return fail(xai_error(identity.error()));
  }
  const xo::CachedXaiToken access{
      .access_token = tokens->access_token,
      .expires_at_ms = xo::token_expiry_from_expires_in(tokens->expires_in, now)};
  auto stored =
      co_await manager->store_xai_login(identity->key, identity->login, *refresh, access, code);
  if (!stored) {
    co_return fail(xai_error(stored.error()));
  }
  {
    std::lock_guard lock(logins->mu);
    logins->logins.erase(code);
  }
  const auto default_id = co_await manager->effective_default_xai_account_id();
  ManagedAuthAccount entry = std::move(*stored);
  entry.is_default = models::is_default_account(entry.id, default_id);
  co_return entry;
}

awaitable<Result<ManagedAuthStatus>> xai_status(const AuthDeps& deps) {
  auto manager = CO_TRY(xai_manager(deps));
  auto read = co_await manager->handle_lock().lock_shared();
  ManagedAuthStatus status;
  status.default_account_id = co_await manager->effective_default_xai_account_id();
  status.accounts =
      sorted_entries(co_await manager->accounts_snapshot(), status.default_account_id);
  status.authenticated = status.default_account_id.has_value();
  co_return status;
}

awaitable<Status> xai_set_default(const AuthDeps& deps, const std::string& account_id) {
  auto manager = CO_TRY(xai_manager(deps));
  auto write = co_await manager->handle_lock().lock();
  auto set = co_await manager->set_default_xai_account(account_id);
  if (!set) {
    co_return fail(xai_error(set.error()));
  }
  co_return Status{};
}

awaitable<Status> xai_remove(const AuthDeps& deps, const std::string& account_id) {
  auto manager = CO_TRY(xai_manager(deps));
  auto read = co_await manager->handle_lock().lock_shared();
  if (!(co_await manager->accounts_snapshot()).contains(account_id)) {
    co_return fail(xai_error(AuthXaiKind::AccountNotFound, account_id));
  }
  std::vector<std::string> ids{account_id};
  auto removed = co_await manager->remove_accounts(std::move(ids));
  if (!removed) {
    co_return fail(xai_error(removed.error()));
  }
  co_return Status{};
}

awaitable<Status> xai_logout(const AuthDeps& deps) {
  auto manager = CO_TRY(xai_manager(deps));
  auto read = co_await manager->handle_lock().lock_shared();
  auto cleared = co_await manager->clear_xai_accounts();
  if (!cleared) {
    co_return fail(xai_error(cleared.error()));
  }
  co_return Status{};
}

}  // namespace tallowby::commands::auth::detail
