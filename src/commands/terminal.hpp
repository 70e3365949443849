#pragma once
// Opening a tool in the user's terminal with one of its provider cards, without switching the
// tool's current provider.

#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}

namespace tallowby::commands {

using CopilotAuthState = services::accounts::copilot::CopilotAuthState;

// Answers null once the terminal's launcher has connected; `agyUseCurrentLogin` is accepted and
// not read.
awaitable<Status> open_provider_terminal(std::shared_ptr<services::AppContext> state,
                                         std::shared_ptr<CopilotAuthState> copilot_auth,
                                         std::string app, std::string provider_id,
                                         std::optional<std::string> cwd,
                                         std::optional<bool> skip_permissions,
                                         std::optional<std::string> extra_args,
                                         std::optional<bool> agy_use_current_login);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_provider_terminal, "state",
                            "copilotAuth", "app",
                            "providerId", "cwd", "skipPermissions", "extraArgs",
                            "agyUseCurrentLogin");
