#pragma once
// The DeepSeek harness account commands: the browser sign-in (start, poll, cancel), the
// account status and the sign-out. Bodies are the DeepSeek account service's; this layer builds
// its environment from the application context.

#include <memory>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services::accounts::dsh {
struct DshLoginState;
struct DshAccountEnv;
}  // namespace tallowby::services::accounts::dsh

namespace tallowby::commands {

using services::accounts::dsh::DshLoginState;

services::accounts::dsh::DshAccountEnv dsh_account_env(const services::AppContext& context);

awaitable<Result<json::Value>> dsh_account_login_start(const CommandContext& ctx,
                                                       std::shared_ptr<DshLoginState> state);
Result<bool> dsh_account_login_poll(std::shared_ptr<DshLoginState> state, std::string flow_id);
Result<json::Value> dsh_account_login_cancel(const CommandContext& ctx,
                                             std::shared_ptr<DshLoginState> state,
                                             std::string flow_id);
awaitable<Result<json::Value>> dsh_account_status(const CommandContext& ctx, bool remote);
awaitable<Result<json::Value>> dsh_account_sign_out(const CommandContext& ctx);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::dsh_account_login_start, "state");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::dsh_account_login_poll, "state", "flowId");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::dsh_account_login_cancel, "state", "flowId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::dsh_account_status, "remote");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::dsh_account_sign_out);
