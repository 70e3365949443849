#include "commands/dsh.hpp"

#include "commands/frame.hpp"
#include "core/runtime.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/accounts/dsh/dsh_account.hpp"
#include "services/app_context.hpp"
#include "settings/settings_store.hpp"
#include "tools/dsh/files.hpp"

namespace tallowby::commands {

namespace dsh = services::accounts::dsh;

dsh::DshAccountEnv dsh_account_env(const services::AppContext& context) {
  dsh::DshAccountEnv env;
  auto outbound = context.outbound;
  env.client = [outbound] { return outbound ? outbound->global_http_client() : nullptr; };
  env.platform = context.endpoints.dsh_platform;
  env.dsh_home = [] { return tools::dsh::get_dsh_home(); };
  env.language = [] { return settings::settings_snapshot().language.value_or(std::string()); };
  return env;
}

awaitable<Result<json::Value>> dsh_account_login_start(const CommandContext& ctx,
                                                       std::shared_ptr<DshLoginState> state) {
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await dsh::dsh_account_login_start(dsh_account_env(*context), *state);
}

Result<bool> dsh_account_login_poll(std::shared_ptr<DshLoginState> state, std::string flow_id) {
  return dsh::dsh_account_login_poll(*state, flow_id);
}

Result<json::Value> dsh_account_login_cancel(const CommandContext& ctx,
                                             std::shared_ptr<DshLoginState> state,
                                             std::string flow_id) {
  auto* context = TRY(services_of(ctx));
  dsh::dsh_account_login_cancel(dsh_account_env(*context), *state, flow_id);
  return json::Value(nullptr);
}

awaitable<Result<json::Value>> dsh_account_status(const CommandContext& ctx, bool remote) {
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await dsh::dsh_account_status(dsh_account_env(*context), remote);
}

awaitable<Result<json::Value>> dsh_account_sign_out(const CommandContext& ctx) {
  auto* context = CO_TRY(services_of(ctx));
  co_return co_await dsh::dsh_account_sign_out(dsh_account_env(*context));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::dsh_account_login_start, "state");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::dsh_account_login_poll, "state", "flowId");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::dsh_account_login_cancel, "state",
                                   "flowId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::dsh_account_status, "remote");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::dsh_account_sign_out);
