#pragma once
// The mode commands: taking a tool over by the local proxy and giving it back, giving every tool
// back and stopping the proxy, leaving proxy mode for the tools of one mode, the automatic
// failover switch, and the two one-shot slots the interface reads after start-up (the attach
// failures and the tray's navigation request). Thin: the mode controller does the work.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "takeover/startup.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

awaitable<Status> set_proxy_takeover_for_app(std::shared_ptr<services::AppContext> state,
                                             std::string app_type, bool enabled,
                                             std::optional<bool> stack,
                                             std::optional<std::string> route);
awaitable<Status> stop_proxy_with_restore(std::shared_ptr<services::AppContext> state);
awaitable<Result<std::vector<std::string>>> exit_proxy_apps_in_mode(
    std::shared_ptr<services::AppContext> state, bool stack);
awaitable<Status> set_auto_failover_enabled(std::shared_ptr<services::AppContext> state,
                                            std::string app_type, bool enabled);

Result<std::vector<takeover::StartupAttachFailure>> take_startup_attach_failures();
Result<std::optional<json::Value>> take_tray_navigation();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_proxy_takeover_for_app, "state", "appType",
                            "enabled", "stack", "route");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::stop_proxy_with_restore, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::exit_proxy_apps_in_mode, "state", "stack");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_auto_failover_enabled, "state", "appType",
                            "enabled");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::take_startup_attach_failures);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::take_tray_navigation);
