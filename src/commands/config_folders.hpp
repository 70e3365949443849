#pragma once
// Folder commands of the interface: whether each tool's configuration is present and where it
// lives, open the application directory or a tool's configuration folder, show the log file in
// the file manager, and pick a folder. Created folders are made before they are shown.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

struct ConfigStatus {
  bool exists = false;
  std::string path;
  json::Value to_json() const;
};

// Whether Antigravity's desktop application is installed, and its data folder.
struct AgyDesktopStatus {
  bool supported = true;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> install_path;
  bool data_dir_exists = false;
  // {"supported", "installed", "version", "installPath", "dataDirExists"}, nulls written.
  json::Value to_json() const;
};

// A tool's configuration folder by its id or alias, each tool through its own resolver; the
// id parser's or the resolver's error otherwise.
Result<std::filesystem::path> config_dir_for_app(std::string_view app);
ConfigStatus claude_config_status();
ConfigStatus agy_config_status();
AgyDesktopStatus agy_desktop_status();

awaitable<Result<ConfigStatus>> get_config_status(std::shared_ptr<services::AppContext> state,
                                                  std::string app);
awaitable<Result<bool>> open_config_folder(std::string app);
// With `app` exactly "qoder" and an edition: that edition's folder whatever the settings say.
awaitable<Result<std::string>> get_config_dir(std::string app,
                                              std::optional<settings::QoderEdition> qoder_edition);
// The machine-wide administrator file when it turns Antigravity's gateway on; null otherwise.
awaitable<Result<std::optional<std::string>>> get_agy_admin_gateway_path();
awaitable<Result<AgyDesktopStatus>> get_agy_desktop_status();
// WorkBuddy and ZCode only: whether an installed application's entry names the product.
awaitable<Result<bool>> is_desktop_app_installed(std::string app);

awaitable<Result<bool>> open_app_config_folder();
awaitable<Result<bool>> reveal_app_log_file();
awaitable<Result<std::optional<std::string>>> pick_directory(
    const CommandContext& ctx, std::optional<std::string> default_path);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_config_status, "state", "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_config_folder, "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_config_dir, "app", "qoderEdition");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_agy_admin_gateway_path);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_agy_desktop_status);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::is_desktop_app_installed, "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_app_config_folder);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::reveal_app_log_file);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::pick_directory, "defaultPath");
