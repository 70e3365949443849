#pragma once
// The interface's self-update commands: the status record of the settings screen, the check
// for a newer release, the download of its package and the install with restart. The update
// service and the install's surroundings are managed on the application by start-up.

#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::commands {

// {supported, enabled, downloading, ready, routingInUse}; never fails.
awaitable<Result<json::Value>> get_auto_update_status(const CommandContext& ctx);
// The newer verified release's version, or null.
awaitable<Result<json::Value>> check_app_update_available(const CommandContext& ctx);
// The ready update's {version, notes} after the check and download, or null.
awaitable<Result<json::Value>> download_app_update(const CommandContext& ctx);
// Installs the newest release and restarts into it; answers only when nothing was installed
// (no newer release) or on failure.
awaitable<Result<json::Value>> install_update_and_restart(const CommandContext& ctx,
                                                          std::optional<std::string> version);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_auto_update_status);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::check_app_update_available);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::download_app_update);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::install_update_and_restart, "version");
