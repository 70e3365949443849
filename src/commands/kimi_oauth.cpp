/*
 * Carries the interface's Kimi account calls to the account service. Commands that need the
 * application fetch its context through `services_of`, build a fresh environment from it and await
 * the service function of the same name, lending it the shared sign-in state. Cancelling works on
 * that state alone, while removal also takes the Kimi switch lock and hands over the database. The
 * runner instantiations at the end bind the parameters to the interface's argument names and pair
 * with the extern lines of the header.
 */
#include "commands/kimi_oauth.hpp"

#include "commands/frame.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/accounts/kimi/kimi_oauth.hpp"
#include "services/app_context.hpp"
#include "services/provider/switch_locks.hpp"
#include "settings/settings_store.hpp"
#include "settings/ui_language.hpp"
#include "tools/kimi/kimi_config.hpp"

namespace tallowby::services::provider {

// The region argument of the sign-in start; any other text is refused by the argument
// reader, before the command runs.
const models::EnumDesc<KimiRegion>& enum_desc(models::Tag<KimiRegion>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto d = models::enumeration<KimiRegion>(
      "KimiRegion", {{KimiRegion::MainlandCn, "mainland-cn"}, {KimiRegion::Global, "global"}});
  return d;
}

}  // namespace tallowby::services::provider

namespace tallowby::commands {

namespace kimi = services::accounts::kimi;

// The client, the Kimi home and the interface language go in as callbacks, not values: each is
// worked out when the service asks for it, so a long operation sees the settings of that moment.
kimi::KimiOAuthEnv kimi_oauth_env(const services::AppContext& context) {
  kimi::KimiOAuthEnv env;
  // The callback captures this copy of the pointer and so keeps no reference to `context`, which
  // is only borrowed for this call.
  auto outbound = context.outbound;
  env.client = [outbound] { return outbound->global_http_client(); };
  env.endpoints = context.endpoints;
  env.kimi_home = [] {
    return tools::kimi::kimi_code_home(core::fs::get_home_dir(),
                                       settings::config_dir_override(models::AppType::Kimi));
  };
  env.ui_language = [] { return settings::effective_ui_language(); };
  return env;
}

// The by-value `state` lives in the coroutine frame, which keeps the sign-in state alive while the
// service works on the reference. An absent `account_id` is passed on as absent.
awaitable<Result<json::Value>> kimi_oauth_start(const CommandContext& ctx,
                                                std::shared_ptr<KimiOAuthState> state,
                                                services::provider::KimiRegion region,
                                                std::optional<std::string> account_id) {
  // Without an application context the command ends here with that error and the service is never
  // called; the other commands that take `ctx` do the same.
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await kimi::kimi_oauth_start(kimi_oauth_env(*context), *state, region,
                                            std::move(account_id));
}

awaitable<Result<json::Value>> kimi_oauth_poll(const CommandContext& ctx,
                                               std::shared_ptr<KimiOAuthState> state,
                                               std::string flow_id) {
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await kimi::kimi_oauth_poll(kimi_oauth_env(*context), *state, std::move(flow_id));
}

// Needs no environment, so it takes no `CommandContext` and cannot fail for want of an application
// context.
awaitable<Result<bool>> kimi_oauth_cancel(std::shared_ptr<KimiOAuthState> state,
                                          std::string flow_id) {
  co_return co_await kimi::kimi_oauth_cancel(*state, std::move(flow_id));
}

awaitable<Result<json::Value>> kimi_oauth_status(const CommandContext& ctx,
                                                 std::shared_ptr<KimiOAuthState> state,
                                                 bool identify) {
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await kimi::kimi_oauth_status(kimi_oauth_env(*context), *state, identify);
}

awaitable<Result<json::Value>> kimi_oauth_use_account(const CommandContext& ctx,
                                                      std::shared_ptr<KimiOAuthState> state,
                                                      std::string account_id) {
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await kimi::kimi_oauth_use_account(kimi_oauth_env(*context), *state,
                                                  std::move(account_id));
}

// Removal runs under the Kimi switch lock, so it cannot interleave with another holder of that
// lock, such as an MCP toggle for the same tool.
awaitable<Result<json::Value>> kimi_oauth_remove(const CommandContext& ctx,
                                                 std::shared_ptr<KimiOAuthState> state,
                                                 std::string account_id) {
  auto* context = CO_TRY(services_of(ctx));
  // A lock that cannot be had ends the command before anything is removed. The guard is a local of
  // the coroutine, so it is held until the awaited removal has finished; putting it in an inner
  // scope would release it too early.
  CO_TRY_ASSIGN(auto switch_guard,
                co_await services::switch_lock_acquire(*context, models::AppType::Kimi));
  co_return co_await kimi::kimi_oauth_remove(kimi_oauth_env(*context), *state, context->db,
                                             std::move(account_id));
}

awaitable<Result<json::Value>> kimi_oauth_models(const CommandContext& ctx,
                                                 std::shared_ptr<KimiOAuthState> state,
                                                 std::string account_id) {
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await kimi::kimi_oauth_models(kimi_oauth_env(*context), *state,
                                             std::move(account_id));
}

awaitable<Result<json::Value>> kimi_oauth_quota(const CommandContext& ctx,
                                                std::shared_ptr<KimiOAuthState> state,
                                                std::string account_id) {
  auto* context = CO_TRY(services_of(ctx));
  // The service answers with a typed record here, unlike the other account calls, so the result is
  // kept apart to be turned into JSON below.
  auto quota =
      co_await kimi::kimi_oauth_quota(kimi_oauth_env(*context), *state, std::move(account_id));
  // The error has to be moved into a new failure, because the service's result and this command's
  // have different value types.
  if (!quota) {
    co_return fail(std::move(quota.error()));
  }
  co_return models::to_value(*quota);
}

}  // namespace tallowby::commands

// The names follow the parameters in order, with `CommandContext` left out: this command has four
// parameters and three names. Swapping two names would bind the wrong arguments.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_start, "state", "region",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_poll, "state", "flowId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_cancel, "state", "flowId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_status, "state", "identify");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_use_account, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_remove, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_models, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::kimi_oauth_quota, "state", "accountId");
