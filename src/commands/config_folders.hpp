#pragma once
// Folder commands of the interface: open the application directory, show the log file in the
// file manager, and pick a folder. Created folders are made before they are shown.

#include <optional>
#include <string>

#include "commands/handler.hpp"

namespace tallowby::commands {

awaitable<Result<bool>> open_app_config_folder();
awaitable<Result<bool>> reveal_app_log_file();
awaitable<Result<std::optional<std::string>>> pick_directory(
    std::optional<std::string> default_path);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_app_config_folder);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::reveal_app_log_file);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::pick_directory, "defaultPath");
