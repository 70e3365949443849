#pragma once
// The tool page's commands: versions of every tool, the installation probes and listings, the
// uninstall preview and the install / update / uninstall action with its progress events. Thin:
// the work is services/tools_install's, run on blocking workers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/maintenance_records.hpp"
#include "models/tool_records.hpp"
#include "models/wsl_shell.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

awaitable<Result<std::vector<models::ToolVersion>>> get_tool_versions(
    std::shared_ptr<services::AppContext> state, std::optional<std::vector<std::string>> tools,
    std::optional<models::WslShellByTool> wsl_shell_by_tool);
awaitable<Result<std::vector<models::ToolInstallProbe>>> probe_tool_installations(
    std::shared_ptr<services::AppContext> state, std::vector<std::string> tools);
awaitable<Result<std::vector<models::ToolInstallations>>> list_tool_installations(
    std::shared_ptr<services::AppContext> state, std::vector<std::string> tools);
awaitable<Result<std::vector<models::ToolUninstallPreview>>> prepare_tool_uninstall(
    std::shared_ptr<services::AppContext> state, std::string tool,
    std::optional<models::WslShellByTool> wsl_shell_by_tool);
awaitable<Result<json::Value>> run_tool_lifecycle_action(
    std::shared_ptr<services::AppContext> state, std::vector<std::string> tools, std::string action,
    std::optional<models::WslShellByTool> wsl_shell_by_tool,
    std::optional<models::ToolUninstallPlan> uninstall_plan);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_tool_versions, "state", "tools",
                            "wslShellByTool");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::probe_tool_installations, "state", "tools");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_tool_installations, "state", "tools");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::prepare_tool_uninstall, "state", "tool",
                            "wslShellByTool");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::run_tool_lifecycle_action, "state", "tools",
                            "action", "wslShellByTool", "uninstallPlan");
