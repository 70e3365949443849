#include "commands/xai_oauth.hpp"

#include "commands/tray.hpp"
#include "models/record_impl.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/accounts/xai_oauth/quota.hpp"
#include "services/app_context.hpp"

namespace tallowby::commands {

namespace {

namespace xai = services::accounts::xai_oauth;

Result<void> manager_present(const services::AppContext& state) {
  if (!state.xai_oauth) {
    return fail(AppError::message("xAI OAuth account manager is not available"));
  }
  return {};
}

}  // namespace

awaitable<Result<json::Value>> get_xai_oauth_models(const CommandContext& ctx,
                                                    std::shared_ptr<services::AppContext> state,
                                                    std::optional<std::string> account_id) {
  (void)ctx;
  if (auto ok = manager_present(*state); !ok) {
    co_return fail(std::move(ok.error()));
  }
  auto list = co_await xai::get_xai_oauth_models(*state, *state->xai_oauth, std::move(account_id));
  if (!list) {
    co_return fail(AppError::message(std::move(list.error())));
  }
  co_return xai::xai_models_json(*list);
}

awaitable<Result<json::Value>> get_xai_oauth_quota(const CommandContext& ctx,
                                                   std::shared_ptr<services::AppContext> state,
                                                   std::optional<std::string> account_id) {
  if (auto ok = manager_present(*state); !ok) {
    co_return fail(std::move(ok.error()));
  }
  xai::XaiQuotaRun run =
      co_await xai::run_xai_oauth_quota(*state, *state->xai_oauth, std::move(account_id));
  if (!run.quota) {
    co_return fail(AppError::message(std::move(run.quota.error())));
  }
  if (run.account_id) {
    schedule_tray_title_refresh(ctx.app.get());
  }
  co_return models::to_value(*run.quota);
}

AccountQuotaQuery xai_account_quota_query(std::shared_ptr<services::AppContext> state) {
  if (!state || !state->xai_oauth) {
    return {};
  }
  return [state](const std::optional<std::string>& account_id) -> awaitable<AccountQuotaAnswer> {
    xai::XaiQuotaRun run = co_await xai::run_xai_oauth_quota(*state, *state->xai_oauth, account_id);
    AccountQuotaAnswer answer;
    if (!run.quota) {
      answer.kind = AccountQuotaAnswer::Kind::Failure;
      answer.failure = std::move(run.quota.error());
    } else if (run.account_id) {
      // Already in the cache (the command's own step); stored again by the tray item.
      answer.kind = AccountQuotaAnswer::Kind::Record;
      answer.account_id = *run.account_id;
      answer.quota = std::move(*run.quota);
    }
    co_return answer;
  };
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_xai_oauth_models, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_xai_oauth_quota, "state", "accountId");
