#include "commands/codex_oauth.hpp"

#include <fmt/format.h>

#include "commands/tray.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/codex_oauth/models_fetch.hpp"
#include "services/app_context.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/subscription/env.hpp"

namespace tallowby::commands {

namespace {

namespace oauth = services::accounts::codex_oauth;
namespace sub = services::subscription;
using Kind = oauth::CodexOAuthError::Kind;
using models::SubscriptionQuota;

constexpr std::string_view kRejectedText =
    "Codex OAuth access token expired or rejected. Please re-login via tallowby.";

std::string token_unavailable(const oauth::CodexOAuthError& e) {
  return fmt::format("Codex OAuth token unavailable: {}", e.display());
}

SubscriptionQuota not_found_quota() {
  SubscriptionQuota q;
  q.tool = std::string(kCodexQuotaTool);
  q.credential_status = models::CredentialStatus::NotFound;
  return q;
}

SubscriptionQuota token_unavailable_quota(const std::string& text) {
  SubscriptionQuota q;
  q.tool = std::string(kCodexQuotaTool);
  q.credential_status = models::CredentialStatus::Expired;
  q.credential_message = text;
  q.error = text;
  q.queried_at = oauth::now_unix_ms();
  return q;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace codex_oauth_commands_detail {

struct QuotaRun {
  enum class Kind : std::uint8_t { NoAccount, Failure, Record };
  Kind kind = Kind::NoAccount;
  std::string account_id;
  std::string failure;
  SubscriptionQuota quota;
  std::optional<std::string> access_token;
};

}  // namespace codex_oauth_commands_detail

namespace {

using codex_oauth_commands_detail::QuotaRun;

// The quota steps for an account (absent: the default); nothing cached here.
awaitable<QuotaRun> run_quota(services::AppContext& state, std::optional<std::string> requested) {
  QuotaRun run;
  auto& manager = *state.codex_oauth;
  if (requested) {
    run.account_id = std::string(core::trim_white_space(*requested));
  } else {
    auto def = co_await manager.effective_default_codex_account_id();
    if (!def) {
      run.quota = not_found_quota();
      co_return run;
    }
    run.account_id = *def;
  }
  std::optional<oauth::CodexOAuthError> failed;
  if (auto ok = co_await manager.ensure_codex_account_identity(run.account_id); !ok) {
    failed = ok.error();
  } else if (auto token = co_await manager.get_valid_codex_access_token(run.account_id); !token) {
    failed = token.error();
  } else {
    run.access_token = *token;
  }
  if (failed) {
    if (failed->kind == Kind::TokenFetchFailed || failed->kind == Kind::Network ||
        failed->kind == Kind::Io) {
      run.kind = QuotaRun::Kind::Failure;
      run.failure = token_unavailable(*failed);
      co_return run;
    }
    run.kind = QuotaRun::Kind::Record;
    run.quota = token_unavailable_quota(token_unavailable(*failed));
    co_return run;
  }
  auto workspace = co_await manager.codex_account_workspace_id(run.account_id);
  if (!workspace) {
    run.kind = QuotaRun::Kind::Failure;
    run.failure = workspace.error().display();
    co_return run;
  }
  const sub::QueryEnv env = sub::make_query_env(state);
  // Named: the query keeps references to its arguments across its suspensions.
  const sub::CodexQuotaArgs args{.tool = std::string(kCodexQuotaTool),
                                 .access_token = *run.access_token,
                                 .account_id = *workspace,
                                 .auth_failure_message = std::string(kRejectedText)};
  auto answer = co_await sub::query_codex_subscription(env, args);
  if (!answer) {
    run.kind = QuotaRun::Kind::Failure;
    run.failure = std::move(answer.error());
    co_return run;
  }
  run.kind = QuotaRun::Kind::Record;
  run.quota = std::move(*answer);
  co_return run;
}

Result<void> manager_present(const services::AppContext& state) {
  if (!state.codex_oauth) {
    return fail(AppError::message("Codex OAuth account manager is not available"));
  }
  return {};
}

}  // namespace

awaitable<Result<json::Value>> get_codex_oauth_quota(const CommandContext& ctx,
                                                     std::shared_ptr<services::AppContext> state,
                                                     std::optional<std::string> account_id) {
  if (auto ok = manager_present(*state); !ok) {
    co_return fail(std::move(ok.error()));
  }
  QuotaRun run = co_await run_quota(*state, std::move(account_id));
  switch (run.kind) {
    case QuotaRun::Kind::NoAccount:
      co_return models::to_value(run.quota);
    case QuotaRun::Kind::Failure:
      co_return fail(AppError::message(std::move(run.failure)));
    case QuotaRun::Kind::Record:
      break;
  }
  state->usage_cache->cache_codex_oauth_quota(run.account_id, run.quota);
  schedule_tray_title_refresh(ctx.app.get());
  co_return models::to_value(run.quota);
}

awaitable<Result<json::Value>> get_codex_oauth_models(const CommandContext& ctx,
                                                      std::shared_ptr<services::AppContext> state,
                                                      std::optional<std::string> account_id) {
  if (auto ok = manager_present(*state); !ok) {
    co_return fail(std::move(ok.error()));
  }
  auto& manager = *state->codex_oauth;
  std::string id = account_id ? std::string(core::trim_white_space(*account_id)) : std::string();
  if (id.empty()) {
    auto def = co_await manager.effective_default_codex_account_id();
    if (!def) {
      co_return fail(AppError::message("No ChatGPT account available"));
    }
    id = *def;
  }
  auto token = co_await manager.get_valid_codex_access_token(id);
  if (!token) {
    co_return fail(AppError::message(token_unavailable(token.error())));
  }
  auto workspace = co_await manager.codex_account_workspace_id(id);
  if (!workspace) {
    co_return fail(AppError::message(workspace.error().display()));
  }
  auto client = state->outbound->global_http_client();
  auto models = co_await oauth::fetch_codex_oauth_models(*client, state->endpoints.chatgpt_backend,
                                                         *token, *workspace);
  if (!models) {
    co_return fail(AppError::message(std::move(models.error())));
  }
  co_return oauth::fetched_models_json(*models);
}

AccountQuotaQuery codex_account_quota_query(std::shared_ptr<services::AppContext> state) {
  if (!state || !state->codex_oauth) {
    return {};
  }
  return [state](const std::optional<std::string>& account_id) -> awaitable<AccountQuotaAnswer> {
    QuotaRun run = co_await run_quota(*state, account_id);
    AccountQuotaAnswer answer;
    answer.account_id = run.account_id;
    if (run.access_token) {
      answer.secrets.push_back(*run.access_token);
    }
    switch (run.kind) {
      case QuotaRun::Kind::NoAccount:
        answer.kind = AccountQuotaAnswer::Kind::NoAccount;
        break;
      case QuotaRun::Kind::Failure:
        answer.kind = AccountQuotaAnswer::Kind::Failure;
        answer.failure = std::move(run.failure);
        break;
      case QuotaRun::Kind::Record:
        answer.kind = AccountQuotaAnswer::Kind::Record;
        answer.quota = std::move(run.quota);
        break;
    }
    co_return answer;
  };
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_codex_oauth_quota, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_codex_oauth_models, "state",
                                 "accountId");
