#pragma once
// The Antigravity account commands: importing agy's current sign-in as an account, a pasted
// sign-in code for an ACP flow, an account's stored and live quota, and the desktop app and the
// sign-in terminal opened again by hand. The bodies are the Antigravity account service's.

#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services::accounts::agy_account {
struct AgyAccountState;
}

namespace tallowby::commands {

using services::accounts::agy_account::AgyAccountState;

awaitable<Result<json::Value>> agy_account_import_current(std::shared_ptr<AgyAccountState> state);
awaitable<Result<json::Value>> agy_account_submit_paste(std::shared_ptr<AgyAccountState> state,
                                                        std::string flow_id, std::string value);
awaitable<Result<json::Value>> agy_account_last_quota(std::shared_ptr<AgyAccountState> state,
                                                      std::string account_id);
awaitable<Result<json::Value>> agy_account_quota(const CommandContext& ctx,
                                                 std::shared_ptr<AgyAccountState> state,
                                                 std::string account_id,
                                                 std::optional<bool> force);
awaitable<Result<json::Value>> agy_account_open_desktop();
awaitable<Result<json::Value>> agy_account_open_login_terminal(
    const CommandContext& ctx, std::shared_ptr<AgyAccountState> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::agy_account_import_current, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::agy_account_submit_paste, "state", "flowId",
                            "value");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::agy_account_last_quota, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::agy_account_quota, "state", "accountId",
                            "force");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::agy_account_open_desktop);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::agy_account_open_login_terminal, "state");
