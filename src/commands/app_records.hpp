#pragma once
// Commands that answer from the program's own process-wide records: the environment-conflict
// scan, what start-up recorded (its error, the legacy migration flag, the skills import, its
// notices) and the application-directory override.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "services/env_conflicts.hpp"
#include "services/startup_records.hpp"

namespace tallowby::commands {

// Inline.
Result<std::vector<services::EnvConflict>> check_env_conflicts(std::string app_id);
// Backs up, then removes the listed conflicting assignments; answers the backup's description.
Result<json::Value> delete_env_vars(std::vector<services::EnvConflict> conflicts);

// Task.
awaitable<Result<std::optional<services::InitError>>> get_init_error();
awaitable<Result<bool>> get_migration_result();
awaitable<Result<std::optional<services::SkillsMigrationResult>>> get_skills_migration_result();
// What start-up did on the user's behalf, in the order recorded; each notice is answered once.
awaitable<Result<std::vector<services::StartupNotice>>> take_startup_notices();
awaitable<Result<std::optional<std::string>>> get_app_config_dir_override();
awaitable<Result<bool>> set_app_config_dir_override(std::optional<std::string> path);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::check_env_conflicts, "app");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::delete_env_vars, "conflicts");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_init_error);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_migration_result);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_skills_migration_result);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::take_startup_notices);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_app_config_dir_override);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_app_config_dir_override, "path");
