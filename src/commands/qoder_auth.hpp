#pragma once
// The Qoder account commands over the saved logins: the account status, saving the current
// login, switching to a saved login and deleting one. Each holds the Qoder save lock and runs
// the account service's blocking body on the blocking pool.

#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services::accounts::qoder {
class QoderAuthState;
}

namespace tallowby::commands {

using services::accounts::qoder::QoderAuthState;

awaitable<Result<json::Value>> get_qoder_auth_status(std::shared_ptr<QoderAuthState> state);
awaitable<Result<json::Value>> import_current_qoder_account(std::shared_ptr<QoderAuthState> state);
awaitable<Result<json::Value>> use_qoder_account(std::shared_ptr<QoderAuthState> state,
                                                 std::string account_id);
awaitable<Result<json::Value>> delete_qoder_account(const CommandContext& ctx,
                                                    std::shared_ptr<QoderAuthState> state,
                                                    std::string account_id);

awaitable<Result<json::Value>> start_qoder_login(const CommandContext& ctx,
                                                 std::shared_ptr<QoderAuthState> state,
                                                 std::optional<std::string> account_id);
awaitable<Result<json::Value>> poll_qoder_login(std::shared_ptr<QoderAuthState> state,
                                                std::string flow_id);
awaitable<Result<json::Value>> cancel_qoder_login(std::shared_ptr<QoderAuthState> state,
                                                  std::string flow_id);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_qoder_auth_status, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_current_qoder_account, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::use_qoder_account, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_qoder_account, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::start_qoder_login, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::poll_qoder_login, "state", "flowId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::cancel_qoder_login, "state", "flowId");
