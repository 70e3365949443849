#include "app/managed_accounts.hpp"

#include "core/runtime.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/subscription/queries.hpp"
#include "tools/codex/auth.hpp"

namespace tallowby::app {
namespace {

namespace codex = services::accounts::codex_oauth;
namespace cp = services::accounts::copilot;
namespace xai = services::accounts::xai_oauth;
using proxy::AccountResult;
using proxy::AccountToken;

// Each member hands its captures to a coroutine of its own, whose frame keeps them while it runs.

awaitable<std::optional<std::string>> codex_default(std::shared_ptr<codex::CodexOAuthManager> m) {
  std::optional<std::string> id = co_await m->effective_default_codex_account_id();
  co_return id;
}

awaitable<AccountResult<std::string>> codex_token(std::shared_ptr<codex::CodexOAuthManager> m,
                                                  std::string account_id) {
  codex::OAuthResult<std::string> token = co_await m->get_valid_codex_access_token(account_id);
  if (!token) {
    co_return std::unexpected(token.error().display());
  }
  co_return std::move(*token);
}

awaitable<AccountResult<std::string>> codex_workspace(std::shared_ptr<codex::CodexOAuthManager> m,
                                                      std::string account_id) {
  codex::OAuthResult<std::string> id = co_await m->codex_account_workspace_id(account_id);
  if (!id) {
    co_return std::unexpected(id.error().display());
  }
  co_return std::move(*id);
}

// Under the caller's read lock: the bound account, else the default one.
awaitable<std::optional<std::string>> pick_copilot_account(cp::CopilotAuthState& state,
                                                           std::optional<std::string> bound) {
  if (bound) {
    co_return bound;
  }
  // An older single-token store becomes an account first; its failure leaves no default.
  (void)co_await state.manager->ensure_copilot_legacy_migrated();
  std::optional<std::string> fallback =
      co_await state.manager->effective_default_copilot_account_id();
  co_return fallback;
}

awaitable<std::optional<std::string>> copilot_account(std::shared_ptr<cp::CopilotAuthState> state,
                                                      std::optional<std::string> bound) {
  auto read = co_await state->lock.lock_shared();
  std::optional<std::string> picked = co_await pick_copilot_account(*state, std::move(bound));
  co_return picked;
}

awaitable<AccountResult<AccountToken>> copilot_token(std::shared_ptr<cp::CopilotAuthState> state,
                                                     std::optional<std::string> bound) {
  auto read = co_await state->lock.lock_shared();
  std::optional<std::string> picked = co_await pick_copilot_account(*state, std::move(bound));
  if (!picked) {
    co_return std::unexpected(
        cp::CopilotAuthError::of(cp::CopilotAuthError::Kind::GitHubTokenInvalid).display());
  }
  std::string account_id = std::move(*picked);
  cp::CopilotResult<std::string> token =
      co_await state->manager->get_valid_copilot_token(account_id);
  if (!token) {
    co_return std::unexpected(token.error().display());
  }
  co_return AccountToken{std::move(account_id), std::move(*token)};
}

awaitable<std::expected<std::vector<proxy::providers::CopilotModel>, proxy::CopilotCatalogueError>>
copilot_models(std::shared_ptr<cp::CopilotAuthState> state, std::string account_id,
               std::string api_version) {
  auto read = co_await state->lock.lock_shared();
  cp::CopilotResult<std::vector<proxy::providers::CopilotModel>> models =
      co_await state->manager->fetch_copilot_models(account_id, api_version);
  if (!models) {
    co_return std::unexpected(proxy::CopilotCatalogueError{
        models.error().display(),
        models.error().kind == cp::CopilotAuthError::Kind::ModelsUnauthorized});
  }
  co_return std::move(*models);
}

awaitable<std::string> copilot_endpoint(std::shared_ptr<cp::CopilotAuthState> state,
                                        std::string account_id) {
  auto read = co_await state->lock.lock_shared();
  std::string endpoint = co_await state->manager->fetch_copilot_api_endpoints(account_id);
  co_return endpoint;
}

awaitable<bool> copilot_drop(std::shared_ptr<cp::CopilotAuthState> state, std::string account_id,
                             std::string failed_token) {
  auto read = co_await state->lock.lock_shared();
  bool dropped =
      co_await state->manager->invalidate_copilot_token_after_401(account_id, failed_token);
  co_return dropped;
}

awaitable<AccountResult<std::string>> xai_default(std::shared_ptr<xai::XaiOAuthManager> m) {
  auto read = co_await m->handle_lock().lock_shared();
  std::optional<std::string> id = co_await m->effective_default_xai_account_id();
  if (!id) {
    co_return std::unexpected(xai::XaiOAuthError::of(xai::XaiOAuthError::Kind::AccountNotFound,
                                                     "无可用的 xAI 账号，请登录或重新登录")
                                  .display());
  }
  co_return std::move(*id);
}

awaitable<AccountResult<std::string>> xai_token(std::shared_ptr<xai::XaiOAuthManager> m,
                                                std::string account_id) {
  auto read = co_await m->handle_lock().lock_shared();
  xai::XaiResult<std::string> token = co_await m->get_valid_xai_access_token(account_id);
  if (!token) {
    co_return std::unexpected(token.error().display());
  }
  co_return std::move(*token);
}

awaitable<AccountResult<models::SubscriptionQuota>> codex_usage(
    std::shared_ptr<const services::subscription::QueryEnv> env, std::string token,
    std::optional<std::string> account_id) {
  const services::subscription::CodexQuotaArgs args{
      .tool = "codex",
      .access_token = std::move(token),
      .account_id = std::move(account_id),
      .auth_failure_message = "ChatGPT login needs refreshing"};
  services::subscription::QuotaOutcome quota =
      co_await services::subscription::codex_usage_request(*env, args, std::nullopt);
  co_return quota;
}

}  // namespace

std::shared_ptr<const proxy::ManagedAccounts> make_managed_accounts(ManagedAccountSources sources) {
  auto out = std::make_shared<proxy::ManagedAccounts>();
  if (auto m = sources.codex) {
    out->codex_default_account = [m] { return codex_default(m); };
    out->codex_access_token = [m](std::string id) { return codex_token(m, std::move(id)); };
    out->codex_chatgpt_account_id = [m](std::string id) {
      return codex_workspace(m, std::move(id));
    };
    out->codex_live_login_holds_token = [m](const std::string& id, const std::string& token) {
      return tools::codex::live_auth_holds_access_token(m->env().live_files(), id, token);
    };
  }
  if (auto state = sources.copilot; state && state->manager) {
    out->copilot_account = [state](std::optional<std::string> bound) {
      return copilot_account(state, std::move(bound));
    };
    out->copilot_token = [state](std::optional<std::string> bound) {
      return copilot_token(state, std::move(bound));
    };
    out->copilot_models = [state](std::string id, std::string version) {
      return copilot_models(state, std::move(id), std::move(version));
    };
    out->copilot_api_endpoint = [state](std::string id) {
      return copilot_endpoint(state, std::move(id));
    };
    out->copilot_drop_token_after_401 = [state](std::string id, std::string token) {
      return copilot_drop(state, std::move(id), std::move(token));
    };
  }
  if (auto m = sources.xai) {
    out->xai_default_account = [m] { return xai_default(m); };
    out->xai_access_token = [m](std::string id) { return xai_token(m, std::move(id)); };
  }
  if (sources.client) {
    auto env = std::make_shared<services::subscription::QueryEnv>();
    env->client = std::move(sources.client);
    env->endpoints = std::move(sources.endpoints);
    out->codex_usage = [env = std::shared_ptr<const services::subscription::QueryEnv>(env)](
                           std::string token, std::optional<std::string> account_id) {
      return codex_usage(env, std::move(token), std::move(account_id));
    };
  }
  return out;
}

}  // namespace tallowby::app
