#pragma once
// The WorkBuddy account commands: the live state, opening the WorkBuddy app, collecting the
// current sign-in, preparing a new login, the quota, and the owners of WorkBuddy's models.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services::accounts::workbuddy {
struct WorkbuddyAccountState;
}

namespace tallowby::commands {

using services::accounts::workbuddy::WorkbuddyAccountState;

awaitable<Result<json::Value>> workbuddy_account_live_state(
    std::shared_ptr<WorkbuddyAccountState> state);
awaitable<Result<json::Value>> workbuddy_account_open_app();
awaitable<Result<json::Value>> workbuddy_account_import_current(
    std::shared_ptr<WorkbuddyAccountState> state);
awaitable<Result<json::Value>> workbuddy_account_prepare_new_login(
    std::shared_ptr<WorkbuddyAccountState> state, std::optional<std::string> reauth_account_id);
awaitable<Result<json::Value>> workbuddy_account_quota(std::shared_ptr<WorkbuddyAccountState> state,
                                                       std::string account_id,
                                                       std::optional<bool> force);
awaitable<Result<json::Value>> workbuddy_model_owners();

// WorkBuddy's desktop program: "WorkBuddy" on the PATH, else the program of an XDG desktop
// entry named WorkBuddy.
std::optional<std::filesystem::path> find_workbuddy_app();
// The model ids of WorkBuddy's models.json with the card that owns each, in file order.
Result<json::Value> collect_workbuddy_model_owners(const std::filesystem::path& models_file);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::workbuddy_account_live_state, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::workbuddy_account_open_app);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::workbuddy_account_import_current, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::workbuddy_account_prepare_new_login, "state",
                            "reauthAccountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::workbuddy_account_quota, "state", "accountId",
                            "force");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::workbuddy_model_owners);
