#pragma once
// The Copilot accounts' own commands: the model list and usage of the default account or of a
// named one, and which stored account the Copilot CLI is signed in as. Thin tasks over the
// Copilot account manager, holding the read side of its managed state for the whole call.

#include <memory>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}

namespace tallowby::commands {

using CopilotAuthState = services::accounts::copilot::CopilotAuthState;

// {"models": [...], "autoRoutingSupported": bool}
awaitable<Result<json::Value>> copilot_get_models(std::shared_ptr<CopilotAuthState> state);
awaitable<Result<json::Value>> copilot_get_models_for_account(
    std::shared_ptr<CopilotAuthState> state, std::string account_id);
// The account's Copilot user record.
awaitable<Result<json::Value>> copilot_get_usage(std::shared_ptr<CopilotAuthState> state);
awaitable<Result<json::Value>> copilot_get_usage_for_account(
    std::shared_ptr<CopilotAuthState> state, std::string account_id);
// {"login", "githubDomain", "accountId"}, or null when the CLI has no signed-in user.
awaitable<Result<json::Value>> copilot_cli_signed_in_account(
    std::shared_ptr<CopilotAuthState> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::copilot_get_models, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::copilot_get_models_for_account, "state",
                            "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::copilot_get_usage, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::copilot_get_usage_for_account, "state",
                            "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::copilot_cli_signed_in_account, "state");
