// The sign-in centre's ChatGPT (Codex) kind: the device-code sign-in and the browser sign-in with
// its loopback callback, their polls finishing under the "codex" switch lock, and the account
// list, default, removal and sign-out over the Codex account manager, with the Codex cards bound
// to removed accounts unbound afterwards. The device code and the authorization code go out on
// the manager's client, which follows no redirect: a 3xx is handled like any other non-2xx.

#include <fmt/format.h>

#include <limits>

#include "commands/auth_kinds.hpp"
#include "core/log.hpp"
#include "database/dao/codex_managed.hpp"
#include "mode/codex_readers.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/app_context.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::commands::auth::detail {

namespace {

namespace cx = services::accounts::codex_oauth;
using Kind = cx::CodexOAuthError::Kind;
using models::ManagedAuthAccount;
using models::ManagedAuthStatus;
using models::PendingCodexLogin;

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::codex_oauth_auth";
constexpr std::chrono::seconds kDeviceRequestTimeout{30};
constexpr std::uint64_t kDefaultDeviceExpirySecs = 900;

AppError codex_error(Kind kind, std::string text = {}) {
  return manager_error(cx::CodexOAuthError::of(kind, std::move(text)).display());
}
AppError codex_error(const cx::CodexOAuthError& e) { return manager_error(e.display()); }

Result<std::shared_ptr<cx::CodexOAuthManager>> codex_manager(const AuthDeps& deps) {
  auto manager = deps.codex ? deps.codex() : nullptr;
  if (!manager) {
    return fail(AppError::message("ChatGPT (Codex) accounts manager is not available"));
  }
  return manager;
}

Result<std::shared_ptr<services::AppContext>> app_context(const AuthDeps& deps) {
  auto context = deps.context ? deps.context() : nullptr;
  if (!context) {
    return fail(AppError::message("application context is not available"));
  }
  return context;
}

proxy::HttpClientRequest json_post(std::string url, const json::Value& body) {
  proxy::HttpClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(cx::kUserAgent)}};
  req.body = std::make_shared<const std::string>(json::dump_compact(body));
  req.timeout = kDeviceRequestTimeout;
  return req;
}

awaitable<std::expected<proxy::UpstreamResponse, AppError>> send_to_auth(
    const cx::CodexOAuthManager& manager, proxy::HttpClientRequest request) {
  const auto& endpoint = manager.env().token_endpoint;
  auto client = endpoint.client ? endpoint.client() : nullptr;
  if (!client) {
    co_return std::unexpected(codex_error(Kind::Network, "no HTTP client"));
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(codex_error(Kind::Network, sent.error().text));
  }
  co_return std::move(*sent);
}

std::int64_t expiry_after(std::int64_t now_ms, std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > static_cast<std::uint64_t>((kMax - now_ms) / 1000)) {
    return kMax;
  }
  return now_ms + static_cast<std::int64_t>(seconds) * 1000;
}

awaitable<StartOutcome> start_device(cx::CodexOAuthManager& manager,
                                     std::optional<std::string> target) {
  TLOG_INFO(kTarget, "[CodexOAuth] 启动 Device Code 流程");
  auto ticket = co_await manager.begin_codex_login(std::move(target));
  if (!ticket) {
    co_return fail(codex_error(ticket.error()));
  }
  const std::string& origin = manager.env().token_endpoint.auth_origin;
  json::Value payload = json::Value::object();
  payload["client_id"] = std::string(cx::kClientId);
  auto request = json_post(origin + "/api/accounts/deviceauth/usercode", payload);
  CO_TRY_ASSIGN(proxy::UpstreamResponse answer, co_await send_to_auth(manager, std::move(request)));
  if (answer.status < 200 || answer.status > 299) {
    const std::string body = co_await services::usage_http::read_body_text(std::move(answer.body));
    co_return fail(codex_error(
        Kind::Network, fmt::format("Device Code 请求失败: {} - {}",
                                   tallowby::proxy::status_with_reason(answer.status), body)));
  }
  auto bytes = co_await services::usage_http::read_body(std::move(answer.body));
  if (!bytes) {
    co_return fail(codex_error(Kind::Parse, bytes.error()));
  }
  auto reply = models::from_text<models::codex::DeviceCodeResponse>(*bytes);
  if (!reply) {
    co_return fail(codex_error(Kind::Parse, reply.error().display()));
  }
  const std::uint64_t interval = models::codex_poll_interval_secs(reply->interval);
  const std::uint64_t expires_in = reply->expires_in.value_or(kDefaultDeviceExpirySecs);
  PendingCodexLogin pending{.relogin_generation = ticket->relogin_generation,
                            .user_code = reply->user_code,
                            .target_account_id = ticket->target_account_id,
                            .expires_at_ms = expiry_after(manager.now_ms(), expires_in)};
  auto registered = co_await manager.register_pending_codex_login(
      reply->device_auth_id, std::move(pending), ticket->login_generation);
  if (!registered) {
    co_return fail(codex_error(registered.error()));
  }
  TLOG_INFO(kTarget, "[CodexOAuth] 获取 Device Code 成功，user_code: {}", reply->user_code);
  co_return models::new_login_start(std::string(models::kAuthCodexOAuth),
                                    std::move(reply->device_auth_id), std::move(reply->user_code),
                                    origin + "/codex/device", expires_in, interval);
}

// Stores the signed-in account under the "codex" switch lock and answers its entry.
awaitable<PollOutcome> finish_codex_login(const AuthDeps& deps, cx::CodexOAuthManager& manager,
                                          models::OAuthTokenResponse tokens, std::string login_id,
                                          PendingCodexLogin pending) {
  auto context = CO_TRY(app_context(deps));
  std::optional<models::AccountSummary> summary;
  {
    CO_TRY_ASSIGN(auto guard,
                  co_await services::switch_lock_acquire(*context, models::AppType::Codex));
    auto stored = co_await manager.complete_codex_login(std::move(tokens), std::move(login_id),
                                                        std::move(pending));
    if (!stored) {
      co_return fail(codex_error(stored.error()));
    }
    summary = std::move(*stored);
  }
  const auto default_id = co_await manager.effective_default_codex_account_id();
  co_return models::summary_to_auth_account(*summary, std::string(models::kAuthCodexOAuth),
                                            default_id);
}

awaitable<PollOutcome> poll_device(const AuthDeps& deps, cx::CodexOAuthManager& manager,
                                   const std::string& device_code) {
  auto pending = co_await manager.pending_codex_login(device_code);
  if (!pending) {
    co_return fail(
        codex_error(Kind::TokenFetchFailed, "未找到对应的 user_code，请重新启动登录流程"));
  }
  if (manager.now_ms() >= pending->expires_at_ms) {
    (void)co_await manager.cancel_codex_browser_login(device_code);
    co_return fail(codex_error(Kind::ExpiredToken));
  }
  TLOG_DEBUG(kTarget, "[CodexOAuth] 轮询 Device Code");
  const std::string& origin = manager.env().token_endpoint.auth_origin;
  json::Value payload = json::Value::object();
  payload["device_auth_id"] = device_code;
  payload["user_code"] = pending->user_code;
  auto request = json_post(origin + "/api/accounts/deviceauth/token", payload);
  CO_TRY_ASSIGN(proxy::UpstreamResponse answer, co_await send_to_auth(manager, std::move(request)));
  if (answer.status == 403 || answer.status == 404) {
    co_return std::nullopt;
  }
  if (answer.status == 410) {
    co_return fail(codex_error(Kind::ExpiredToken));
  }
  if (answer.status < 200 || answer.status > 299) {
    const std::string body = co_await services::usage_http::read_body_text(std::move(answer.body));
    co_return fail(
        codex_error(Kind::TokenFetchFailed, fmt::format("{} - {}", answer.status, body)));
  }
  auto bytes = co_await services::usage_http::read_body(std::move(answer.body));
  if (!bytes) {
    co_return fail(codex_error(Kind::Parse, bytes.error()));
  }
  auto success = models::from_text<models::codex::DevicePollSuccess>(*bytes);
  if (!success) {
    co_return fail(codex_error(Kind::Parse, success.error().display()));
  }
  TLOG_INFO(kTarget, "[CodexOAuth] 用户已授权，正在换取 OAuth Token");
  auto tokens = co_await cx::exchange_codex_authorization_code(
      manager.env().token_endpoint, std::move(success->authorization_code),
      std::move(success->code_verifier), origin + "/deviceauth/callback");
  if (!tokens) {
    co_return fail(codex_error(tokens.error()));
  }
  co_return co_await finish_codex_login(deps, manager, std::move(*tokens), device_code,
                                        std::move(*pending));
}

awaitable<PollOutcome> poll_browser(const AuthDeps& deps, cx::CodexOAuthManager& manager,
                                    const std::string& handle) {
  auto server = co_await manager.codex_browser_server(handle);
  if (!server) {
    co_return fail(codex_error(Kind::ExpiredToken));
  }
  // Only tried: a poll overlapping a running one answers null at once.
  auto polled = co_await server->poll_outcome();
  if (polled.busy) {
    co_return std::nullopt;
  }
  auto end_flow = [&]() -> awaitable<void> {
    (void)co_await manager.cancel_codex_browser_login(handle);
  };
  auto pending = co_await manager.pending_codex_login(handle);
  if (!pending || manager.now_ms() >= pending->expires_at_ms) {
    co_await end_flow();
    co_return fail(codex_error(Kind::ExpiredToken));
  }
  if (!polled.outcome) {
    co_return std::nullopt;
  }
  if (polled.outcome->kind != cx::BrowserCallbackOutcome::Kind::Code) {
    co_await end_flow();
    co_return fail(codex_error(Kind::TokenFetchFailed, polled.outcome->text));
  }
  co_await cx::stop_browser_callback_server(server);
  auto tokens = co_await cx::exchange_codex_authorization_code(
      manager.env().token_endpoint, polled.outcome->text, server->code_verifier(),
      std::string(cx::kBrowserRedirectUri));
  if (!tokens) {
    co_await end_flow();
    co_return fail(codex_error(tokens.error()));
  }
  auto finished =
      co_await finish_codex_login(deps, manager, std::move(*tokens), handle, std::move(*pending));
  co_await end_flow();
  co_return finished;
}

// Unbinds the Codex cards bound to `ids` (after the accounts left the store).
Status unbind_codex_cards(const services::AppContext& context, const std::vector<std::string>& ids,
                          std::string_view failure_text) {
  auto detached = database::dao::detach_codex_managed_accounts(
      context.db, ids, [](const models::Provider& p) { return mode::uses_codex_official_auth(p); });
  if (!detached) {
    return fail(
        AppError::message(fmt::format(fmt::runtime(failure_text), detached.error().display())));
  }
  return {};
}

}  // namespace

bool is_codex_browser_handle(std::string_view device_code) {
  return device_code.starts_with(cx::kBrowserLoginPrefix);
}

awaitable<StartOutcome> codex_start(const AuthDeps& deps, const StartLoginArgs& args) {
  auto manager = CO_TRY(codex_manager(deps));
  if (args.login_method != "browser") {
    co_return co_await start_device(*manager, args.target_account_id);
  }
  auto started =
      co_await manager->start_codex_browser_login(args.target_account_id, deps.codex_callback_port);
  if (!started) {
    co_return fail(codex_error(started.error()));
  }
  co_return models::new_login_start(
      std::string(models::kAuthCodexOAuth), std::move(started->login_id), "",
      std::move(started->authorize_url), static_cast<std::uint64_t>(started->expires_in), 1);
}

awaitable<PollOutcome> codex_poll(const AuthDeps& deps, const PollArgs& args) {
  auto manager = CO_TRY(codex_manager(deps));
  if (is_codex_browser_handle(args.device_code)) {
    co_return co_await poll_browser(deps, *manager, args.device_code);
  }
  co_return co_await poll_device(deps, *manager, args.device_code);
}

awaitable<Result<bool>> codex_cancel(const AuthDeps& deps, const std::string& device_code) {
  auto manager = CO_TRY(codex_manager(deps));
  co_return co_await manager->cancel_codex_browser_login(device_code);
}

awaitable<Result<ManagedAuthStatus>> codex_status(const AuthDeps& deps) {
  auto manager = CO_TRY(codex_manager(deps));
  ManagedAuthStatus status;
  status.default_account_id = co_await manager->effective_default_codex_account_id();
  for (const models::AccountSummary& summary : co_await manager->list_accounts()) {
    status.accounts.push_back(models::summary_to_auth_account(
        summary, std::string(models::kAuthCodexOAuth), status.default_account_id));
  }
  status.authenticated = !status.accounts.empty();
  co_return status;
}

awaitable<Status> codex_set_default(const AuthDeps& deps, const std::string& account_id) {
  auto manager = CO_TRY(codex_manager(deps));
  auto set = co_await manager->set_default_codex_account(account_id);
  if (!set) {
    co_return fail(codex_error(set.error()));
  }
  co_return Status{};
}

awaitable<Status> codex_remove(const AuthDeps& deps, const std::string& account_id) {
  auto manager = CO_TRY(codex_manager(deps));
  auto context = CO_TRY(app_context(deps));
  CO_TRY_ASSIGN(auto guard,
                co_await services::switch_lock_acquire(*context, models::AppType::Codex));
  auto removed = co_await manager->remove_codex_account(account_id);
  if (!removed) {
    co_return fail(codex_error(removed.error()));
  }
  co_return unbind_codex_cards(
      *context, {account_id},
      "账号已删除，但 Codex 供应商解绑失败；请编辑供应商重新选择账号或切换供应商: {}");
}

awaitable<Status> codex_logout(const AuthDeps& deps) {
  auto manager = CO_TRY(codex_manager(deps));
  auto context = CO_TRY(app_context(deps));
  CO_TRY_ASSIGN(auto guard,
                co_await services::switch_lock_acquire(*context, models::AppType::Codex));
  std::vector<std::string> ids;
  for (const auto& [id, account] : co_await manager->accounts_snapshot()) {
    ids.push_back(id);
  }
  auto cleared = co_await manager->clear_codex_accounts();
  if (!cleared) {
    co_return fail(codex_error(cleared.error()));
  }
  co_return unbind_codex_cards(
      *context, ids,
      "托管账号已登出，但 Codex 供应商解绑失败；请编辑供应商重新选择账号或切换供应商: {}");
}

}  // namespace tallowby::commands::auth::detail
