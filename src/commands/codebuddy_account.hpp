#pragma once
// The CodeBuddy account commands: the login terminal, collecting the current sign-in, switching
// CodeBuddy to the account of an official card, the live status, and the quota.

#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services::accounts::codebuddy {
struct CodebuddyAccountState;
}

namespace tallowby::commands {

using services::accounts::codebuddy::CodebuddyAccountState;

awaitable<Result<json::Value>> codebuddy_account_open_login_terminal(const CommandContext& ctx);
awaitable<Result<json::Value>> codebuddy_account_import_current(
    std::shared_ptr<CodebuddyAccountState> state);
awaitable<Result<json::Value>> codebuddy_account_switch_provider(
    const CommandContext& ctx, std::shared_ptr<CodebuddyAccountState> state,
    std::string provider_id);
awaitable<Result<json::Value>> codebuddy_account_live(std::shared_ptr<CodebuddyAccountState> state);
awaitable<Result<json::Value>> codebuddy_account_quota(const CommandContext& ctx,
                                                       std::shared_ptr<CodebuddyAccountState> state,
                                                       std::string account_id,
                                                       std::optional<std::string> lang,
                                                       std::optional<bool> force);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::codebuddy_account_open_login_terminal);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::codebuddy_account_import_current, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::codebuddy_account_switch_provider, "state",
                            "providerId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::codebuddy_account_live, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::codebuddy_account_quota, "state", "accountId",
                            "lang", "force");
