#pragma once
// The settings commands: the interface reads the whole settings record (secrets emptied) and
// saves it back; the save keeps what the interface cannot send, goes through the VS Code model
// sync when that part changed, then brings the tray and Codex's files in line with what
// changed. `set_auto_launch` writes or removes the launch-at-login entry.

#include <memory>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "models/rewrite_settings.hpp"
#include "settings/settings.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// Keeps what the interface cannot change or never sees: the stored sync blocks when the
// interface sends none, the stored secrets when it sends them empty, and the migration
// records, the proxy client host and the lightweight mode always.
settings::AppSettings merge_incoming_settings(const settings::AppSettings& old,
                                              settings::AppSettings incoming);

// The changes a save reacts to.
struct SettingsChanges {
  bool unify = false;
  bool stack = false;
  bool tray_mode = false;
  bool visibility = false;
  bool auto_update_off = false;
  bool official_login_pause = false;
  bool preserve_official = false;
  bool qoder_edition = false;
  bool qoder_folder = false;
};
SettingsChanges settings_changes(const settings::AppSettings& old,
                                 const settings::AppSettings& next);

awaitable<Result<settings::AppSettings>> get_settings();
awaitable<Result<bool>> save_settings(const CommandContext& ctx, settings::AppSettings settings);
awaitable<Result<bool>> set_auto_launch(bool enabled);

// The log switch and level kept under "log_config": {"enabled", "level"}, the level as stored.
awaitable<Result<json::Value>> get_log_config(std::shared_ptr<services::AppContext> state);
// Stores the record, then makes its level the process's maximum at once, then logs the change
// (a line the new level may already silence). A failed store leaves the level alone.
awaitable<Result<bool>> set_log_config(std::shared_ptr<services::AppContext> state,
                                       json::Value config);

// The request rewriters' switches, stored whole under their own keys.
awaitable<Result<models::OptimizerConfig>> get_optimizer_config(
    std::shared_ptr<services::AppContext> state);
awaitable<Result<bool>> set_optimizer_config(std::shared_ptr<services::AppContext> state,
                                             models::OptimizerConfig config);
awaitable<Result<models::RectifierConfig>> get_rectifier_config(
    std::shared_ptr<services::AppContext> state);
awaitable<Result<bool>> set_rectifier_config(std::shared_ptr<services::AppContext> state,
                                             models::RectifierConfig config);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_settings);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::save_settings, "settings");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_auto_launch, "enabled");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_log_config, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_log_config, "state", "config");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_optimizer_config, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_optimizer_config, "state", "config");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_rectifier_config, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_rectifier_config, "state", "config");
