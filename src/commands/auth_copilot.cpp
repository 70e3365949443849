// The sign-in centre's GitHub Copilot kind: GitHub's device flow on the public host or an
// Enterprise host, the Copilot-token exchange (the subscription check) on public GitHub, and
// the account list, default, removal and sign-out over the Copilot account manager. The device
// code and the GitHub token go out on a client that follows no redirect: a 3xx is an answer like
// any other non-2xx, so neither ever reaches a host the answer names.

#include <fmt/format.h>

#include "commands/auth_kinds.hpp"
#include "core/log.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::commands::auth::detail {

namespace {

namespace cp = services::accounts::copilot;
using AuthCopilotKind = cp::CopilotAuthError::Kind;
using models::ManagedAuthAccount;
using models::ManagedAuthStatus;

constexpr std::string_view kAuthCopilotLog = cp::kLogTarget;

AppError copilot_error(AuthCopilotKind kind, std::string text = {}) {
  return manager_error(cp::CopilotAuthError::of(kind, std::move(text)).display());
}
AppError copilot_error(const cp::CopilotAuthError& e) { return manager_error(e.display()); }

Result<std::shared_ptr<cp::CopilotAuthState>> copilot_state(const AuthDeps& deps) {
  auto state = deps.copilot ? deps.copilot() : nullptr;
  if (!state || !state->manager) {
    return fail(AppError::message("GitHub Copilot accounts manager is not available"));
  }
  return state;
}

// The normalised domain, or the public GitHub domain without one.
Result<std::string> domain_of(const cp::CopilotHosts& hosts,
                              const std::optional<std::string>& github_domain) {
  if (!github_domain) {
    return hosts.github_domain;
  }
  auto normalized = cp::normalize_github_domain(*github_domain);
  if (!normalized) {
    return fail(copilot_error(normalized.error()));
  }
  return *normalized;
}

std::string_view client_id_for(const cp::CopilotHosts& hosts, std::string_view domain) {
  return hosts.is_public(domain) ? kGithubPublicClientId : kGithubEnterpriseClientId;
}

// GitHub's sign-in pages of a domain (https in use; the scheme is the configured one).
std::string github_login_url(const cp::CopilotHosts& hosts, std::string_view domain,
                             std::string_view path) {
  return fmt::format("{}://{}{}", hosts.enterprise_scheme, domain, path);
}

proxy::HttpClientRequest form_post(std::string url, const services::usage_http::QueryPairs& form) {
  proxy::HttpClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", std::string(kGithubUserAgent)},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = std::make_shared<const std::string>(services::usage_http::form_encode(form));
  return req;
}

awaitable<std::expected<proxy::UpstreamResponse, AppError>> send_to_github(
    const cp::CopilotAuthManager& manager, proxy::HttpClientRequest request) {
  auto client = manager.env().client_for_url(request.url);
  if (!client) {
    co_return std::unexpected(copilot_error(AuthCopilotKind::Network, "no HTTP client"));
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(copilot_error(AuthCopilotKind::Network, sent.error().text));
  }
  co_return std::move(*sent);
}

ManagedAuthAccount github_entry(const cp::GitHubAccount& account,
                                const std::optional<std::string>& default_id) {
  ManagedAuthAccount a;
  a.id = account.id;
  a.provider = std::string(models::kAuthGithubCopilot);
  a.login = account.login;
  a.avatar_url = account.avatar_url;
  a.authenticated_at = account.authenticated_at;
  a.is_default = models::is_default_account(account.id, default_id);
  a.github_domain = account.github_domain;
  return a;
}

}  // namespace

awaitable<StartOutcome> copilot_start(const AuthDeps& deps, const StartLoginArgs& args) {
  auto state = CO_TRY(copilot_state(deps));
  auto read = co_await state->lock.lock_shared();
  const cp::CopilotAuthManager& manager = *state->manager;
  const cp::CopilotHosts& hosts = manager.env().hosts;
  const std::string domain = CO_TRY(domain_of(hosts, args.github_domain));
  TLOG_INFO(kAuthCopilotLog, "[CopilotAuth] 启动设备码流程 (domain: {})", domain);
  auto request =
      form_post(github_login_url(hosts, domain, "/login/device/code"),
                {{"client_id", std::string(client_id_for(hosts, domain))}, {"scope", "read:user"}});
  CO_TRY_ASSIGN(proxy::UpstreamResponse answer,
                co_await send_to_github(manager, std::move(request)));
  if (answer.status < 200 || answer.status > 299) {
    const std::string body = co_await services::usage_http::read_body_text(std::move(answer.body));
    co_return fail(
        copilot_error(AuthCopilotKind::Network,
                      fmt::format("GitHub 设备码请求失败: {} - {}",
                                  tallowby::proxy::status_with_reason(answer.status), body)));
  }
  auto bytes = co_await services::usage_http::read_body(std::move(answer.body));
  if (!bytes) {
    co_return fail(copilot_error(AuthCopilotKind::Parse, bytes.error()));
  }
  auto reply = models::from_text<models::GitHubDeviceCodeResponse>(*bytes);
  if (!reply) {
    co_return fail(copilot_error(AuthCopilotKind::Parse, reply.error().display()));
  }
  TLOG_INFO(kAuthCopilotLog, "[CopilotAuth] 获取设备码成功，user_code: {}", reply->user_code);
  co_return models::new_login_start(std::string(models::kAuthGithubCopilot),
                                    std::move(reply->device_code), std::move(reply->user_code),
                                    std::move(reply->verification_uri), reply->expires_in,
                                    reply->interval);
}

awaitable<PollOutcome> copilot_poll(const AuthDeps& deps, const PollArgs& args) {
  auto state = CO_TRY(copilot_state(deps));
  // One poll at a time, and no other user of the accounts while it runs.
  auto write = co_await state->lock.lock();
  cp::CopilotAuthManager& manager = *state->manager;
  const cp::CopilotHosts& hosts = manager.env().hosts;
  const std::string domain = CO_TRY(domain_of(hosts, args.github_domain));
  TLOG_DEBUG(kAuthCopilotLog, "[CopilotAuth] 轮询 OAuth Token (domain: {})", domain);
  auto request = form_post(github_login_url(hosts, domain, "/login/oauth/access_token"),
                           {{"client_id", std::string(client_id_for(hosts, domain))},
                            {"device_code", args.device_code},
                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  CO_TRY_ASSIGN(proxy::UpstreamResponse answer,
                co_await send_to_github(manager, std::move(request)));
  auto bytes = co_await services::usage_http::read_body(std::move(answer.body));
  if (!bytes) {
    co_return fail(copilot_error(AuthCopilotKind::Parse, bytes.error()));
  }
  auto reply = models::from_text<models::GitHubOAuthResponse>(*bytes);
  if (!reply) {
    co_return fail(copilot_error(AuthCopilotKind::Parse, reply.error().display()));
  }
  if (reply->error) {
    const std::string& code = *reply->error;
    if (code == "authorization_pending" || code == "slow_down") {
      co_return std::nullopt;
    }
    if (code == "expired_token") {
      co_return fail(copilot_error(AuthCopilotKind::DeviceCodeExpired));
    }
    if (code == "access_denied") {
      co_return fail(copilot_error(AuthCopilotKind::AccessDenied));
    }
    co_return fail(copilot_error(
        AuthCopilotKind::Network, fmt::format("{}: {}", code, reply->error_description.value_or(""))));
  }
  if (!reply->access_token) {
    co_return fail(copilot_error(AuthCopilotKind::Parse, "缺少 access_token"));
  }
  TLOG_INFO(kAuthCopilotLog, "[CopilotAuth] OAuth Token 获取成功");
  const std::string& token = *reply->access_token;
  auto user = co_await manager.fetch_github_user(token, domain);
  if (!user) {
    co_return fail(copilot_error(user.error()));
  }
  std::optional<cp::CopilotTokenResponse> copilot_token;
  if (hosts.is_public(domain)) {
    auto exchanged = co_await manager.fetch_copilot_token(
        token, cp::github_account_key(hosts, domain, user->id), domain);
    if (!exchanged) {
      co_return fail(copilot_error(exchanged.error()));
    }
    copilot_token = std::move(*exchanged);
  } else {
    TLOG_INFO(kAuthCopilotLog, "[CopilotAuth] GHES 账号，跳过 Copilot Token 兑换，直接使用 OAuth token");
  }
  std::optional<cp::GitHubAccount> added;
  {
    auto commit = co_await manager.commit_lock().lock();
    auto stored =
        co_await manager.add_copilot_account(token, *user, domain, std::move(copilot_token));
    if (!stored) {
      co_return fail(copilot_error(stored.error()));
    }
    added = std::move(*stored);
  }
  (void)co_await manager.ensure_copilot_legacy_migrated();
  const auto default_id = co_await manager.effective_default_copilot_account_id();
  co_return github_entry(*added, default_id);
}

awaitable<Result<ManagedAuthStatus>> copilot_status(const AuthDeps& deps) {
  auto state = CO_TRY(copilot_state(deps));
  auto read = co_await state->lock.lock_shared();
  cp::CopilotAuthManager& manager = *state->manager;
  (void)co_await manager.ensure_copilot_legacy_migrated();
  ManagedAuthStatus status;
  status.default_account_id = co_await manager.effective_default_copilot_account_id();
  status.migration_error = co_await manager.migration_error();
  for (const cp::GitHubAccount& account : co_await manager.list_accounts()) {
    status.accounts.push_back(github_entry(account, status.default_account_id));
  }
  status.authenticated = !status.accounts.empty();
  co_return status;
}

awaitable<Status> copilot_set_default(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(copilot_state(deps));
  auto write = co_await state->lock.lock();
  auto set = co_await state->manager->set_default_copilot_account(account_id);
  if (!set) {
    co_return fail(copilot_error(set.error()));
  }
  co_return Status{};
}

awaitable<Status> copilot_remove(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(copilot_state(deps));
  auto write = co_await state->lock.lock();
  auto removed = co_await state->manager->remove_copilot_account(account_id);
  if (!removed) {
    co_return fail(copilot_error(removed.error()));
  }
  co_return Status{};
}

awaitable<Status> copilot_logout(const AuthDeps& deps) {
  auto state = CO_TRY(copilot_state(deps));
  auto write = co_await state->lock.lock();
  auto cleared = co_await state->manager->clear_copilot_accounts();
  if (!cleared) {
    co_return fail(copilot_error(cleared.error()));
  }
  co_return Status{};
}

}  // namespace tallowby::commands::auth::detail
