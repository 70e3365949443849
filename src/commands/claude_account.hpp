#pragma once
// `get_claude_account_quota`: the quota of a Claude account signed in inside the program,
// stored in the usage cache under the account id for the tray.

#include <memory>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::accounts::claude {
struct ClaudeAccountState;
}

namespace tallowby::commands {

// The quota record with the account's `plan` when known; an id the account service does not
// know answers the empty record without touching a file.
awaitable<Result<json::Value>> get_claude_account_quota(const CommandContext& ctx,
                                                        std::shared_ptr<services::AppContext> state,
                                                        std::string account_id);

// `get_claude_login_switch`: {"active", "blocked", "live"} for this computer, read on a
// blocking worker.
awaitable<Result<json::Value>> get_claude_login_switch(const CommandContext& ctx);

// `get_claude_default_plan`: {"subscriptionType", "rateLimitTier"} of Claude Code's own
// sign-in, or null.
awaitable<Result<json::Value>> get_claude_default_plan(const CommandContext& ctx);

// `claude_account_submit_paste`: a pasted code goes to the pending sign-in's process, a pasted
// callback address is replayed to Claude Code's local listener; null on success.
awaitable<Result<json::Value>> claude_account_submit_paste(
    std::shared_ptr<services::accounts::claude::ClaudeAccountState> state, std::string flow_id,
    std::string pasted);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_claude_account_quota, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_claude_login_switch);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_claude_default_plan);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::claude_account_submit_paste, "state", "flowId",
                            "pasted");
