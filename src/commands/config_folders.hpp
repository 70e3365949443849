#pragma once
// Folder commands of the interface: whether each tool's configuration is present and where it
// lives, open the application directory or a tool's configuration folder, show the log file in
// the file manager, and pick a folder. Created folders are made before they are shown.

#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

struct ConfigStatus {
  bool exists = false;
  std::string path;
  json::Value to_json() const;
};

awaitable<Result<ConfigStatus>> get_config_status(std::shared_ptr<services::AppContext> state,
                                                  std::string app);
awaitable<Result<bool>> open_config_folder(std::string app);

awaitable<Result<bool>> open_app_config_folder();
awaitable<Result<bool>> reveal_app_log_file();
awaitable<Result<std::optional<std::string>>> pick_directory(
    std::optional<std::string> default_path);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_config_status, "state", "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_config_folder, "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_app_config_folder);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::reveal_app_log_file);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::pick_directory, "defaultPath");
