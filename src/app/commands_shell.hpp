#pragma once
// Handlers of the commands that answer from the application module's own state: the
// deep-link slot, the start-up records, the environment-conflict scan and the
// application-directory override. They follow the handler contract of
// commands/handler.hpp; the command table maps names here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/env_conflicts.hpp"
#include "app/pending_deeplink.hpp"
#include "app/startup_records.hpp"
#include "commands/handler.hpp"

namespace tallowby::app::shell_commands {

using commands::awaitable;

// Inline.
Result<std::optional<PendingDeepLink>> peek_pending_deeplink();
Status ack_pending_deeplink(std::uint64_t id);
Result<std::vector<EnvConflict>> check_env_conflicts(std::string app_id);

// Task.
awaitable<Result<std::optional<InitError>>> get_init_error();
awaitable<Result<bool>> get_migration_result();
awaitable<Result<std::optional<SkillsMigrationResult>>> get_skills_migration_result();
awaitable<Result<std::optional<std::string>>> get_app_config_dir_override();
awaitable<Result<bool>> set_app_config_dir_override(std::optional<std::string> path);

}  // namespace tallowby::app::shell_commands

TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::app::shell_commands::peek_pending_deeplink);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::app::shell_commands::ack_pending_deeplink, "id");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::app::shell_commands::check_env_conflicts, "app");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::shell_commands::get_init_error);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::shell_commands::get_migration_result);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::shell_commands::get_skills_migration_result);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::shell_commands::get_app_config_dir_override);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::shell_commands::set_app_config_dir_override, "path");
