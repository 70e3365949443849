#include "commands/claude_account.hpp"

#include "commands/tray.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "services/app_context.hpp"
#include "services/provider/claude_official.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/subscription/claude_account.hpp"
#include "services/subscription/env.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::commands {

awaitable<Result<json::Value>> get_claude_account_quota(const CommandContext& ctx,
                                                        std::shared_ptr<services::AppContext> state,
                                                        std::string account_id) {
  const std::string id(core::trim_white_space(account_id));
  const services::subscription::QueryEnv env = services::subscription::make_query_env(*state);
  const std::filesystem::path app_dir = settings::app_config_dir();
  std::shared_ptr<services::provider::ClaudeAccountService> accounts =
      state->provider_hooks->claude_accounts;
  auto answer =
      co_await services::subscription::query_claude_account_quota(env, *accounts, app_dir, id);
  if (!answer) {
    co_return fail(AppError::message(std::move(answer.error())));
  }
  state->usage_cache->cache_claude_account_quota(id, answer->quota);
  schedule_tray_title_refresh(ctx.app.get());
  co_return services::subscription::claude_account_quota_json(*answer);
}

awaitable<Result<json::Value>> get_claude_login_switch(const CommandContext& ctx) {
  (void)ctx;
  auto read = [] { return services::provider::claude_login_switch_status(core::get_home_dir()); };
  co_return co_await runtime::blocking(std::move(read));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_claude_account_quota, "state",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_claude_login_switch);
