/*
 * Answers four requests about Claude accounts. The quota request awaits a query, then updates the
 * usage cache and the tray title before it returns JSON. The other three move their work into a
 * job for `runtime::blocking` and await it; the two that only read take nothing from the
 * application state.
 */
#include "commands/claude_account.hpp"

#include "commands/tray.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "services/accounts/claude/login.hpp"
#include "services/app_context.hpp"
#include "services/provider/claude_official.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/subscription/claude_account.hpp"
#include "services/subscription/env.hpp"
#include "services/tool_ops.hpp"
#include "settings/app_paths.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::commands {

awaitable<Result<json::Value>> get_claude_account_quota(const CommandContext& ctx,
                                                        std::shared_ptr<services::AppContext> state,
                                                        std::string account_id) {
  // The trimmed id serves both the query and the cache key, so " a1 " and "a1" share one cache
  // entry.
  const std::string id(core::trim_white_space(account_id));
  const services::subscription::QueryEnv env = services::subscription::make_query_env(*state);
  const std::filesystem::path app_dir = settings::app_config_dir();
  // This copy of the shared pointer keeps the account service alive across the await.
  std::shared_ptr<services::provider::ClaudeAccountService> accounts =
      state->provider_hooks->claude_accounts;
  auto answer =
      co_await services::subscription::query_claude_account_quota(env, *accounts, app_dir, id);
  // On an error this function returns before the cache write and the tray refresh, so it replaces
  // no earlier quota.
  if (!answer) {
    co_return fail(AppError::message(std::move(answer.error())));
  }
  // The cache is written first so that a refresh scheduled next can find the new quota.
  state->usage_cache->cache_claude_account_quota(id, answer->quota);
  schedule_tray_title_refresh(ctx.app.get());
  co_return services::subscription::claude_account_quota_json(*answer);
}

awaitable<Result<json::Value>> get_claude_login_switch(const CommandContext& ctx) {
  (void)ctx;
  auto read = runtime::erased_job(
      [] { return services::provider::claude_login_switch_status(core::get_home_dir()); });
  co_return co_await runtime::blocking(std::move(read));
}

awaitable<Result<json::Value>> get_claude_default_plan(const CommandContext& ctx) {
  (void)ctx;
  auto read = runtime::erased_job([] {
    auto plan = services::read_claude_default_plan(
        tools::claude_code::claude_config_dir(core::get_home_dir()));
    // A missing plan is a normal answer, given as JSON null rather than an error.
    return plan ? plan->to_json() : json::Value(nullptr);
  });
  co_return co_await runtime::blocking(std::move(read));
}

awaitable<Result<json::Value>> claude_account_submit_paste(
    std::shared_ptr<services::accounts::claude::ClaudeAccountState> state, std::string flow_id,
    std::string pasted) {
  auto submit =
      runtime::erased_job([state, flow_id = std::move(flow_id), pasted = std::move(pasted)] {
        return services::accounts::claude::submit_claude_login_paste(*state, flow_id, pasted);
      });
  auto submitted = co_await runtime::blocking(std::move(submit));
  // Two results are nested here. The outer one fails when the blocking call itself did, and its
  // text is wrapped in a new message; the inner one is the submission's own error, which passes on
  // unchanged.
  if (!submitted) {
    co_return fail(AppError::message(submitted.error().display()));
  }
  if (!*submitted) {
    co_return fail(std::move(submitted->error()));
  }
  co_return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_claude_account_quota, "state",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_claude_login_switch);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_claude_default_plan);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::claude_account_submit_paste, "state", "flowId",
                                 "pasted");
