#include "commands/app_records.hpp"

#include "commands/app_store.hpp"
#include "services/env_conflict_record.hpp"

namespace tallowby::commands {

Result<std::vector<services::EnvConflict>> check_env_conflicts(std::string app_id) {
  return services::check_env_conflicts(app_id);
}

Result<json::Value> delete_env_vars(std::vector<services::EnvConflict> conflicts) {
  auto info = TRY(services::delete_env_vars(conflicts));
  return services::to_json(info);
}

awaitable<Result<std::optional<services::InitError>>> get_init_error() {
  co_return services::read_init_error();
}

awaitable<Result<bool>> get_migration_result() {
  co_return services::take_legacy_migration_succeeded();
}

awaitable<Result<std::optional<services::SkillsMigrationResult>>> get_skills_migration_result() {
  co_return services::read_skills_migration_result();
}

awaitable<Result<std::vector<services::StartupNotice>>> take_startup_notices() {
  co_return services::take_startup_notices();
}

awaitable<Result<std::optional<std::string>>> get_app_config_dir_override() {
  auto dir = read_app_config_dir_override();
  co_return dir ? std::optional<std::string>(dir->string()) : std::nullopt;
}

awaitable<Result<bool>> set_app_config_dir_override(std::optional<std::string> path) {
  CO_TRY_VOID(store_app_config_dir_override(path));
  co_return true;
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::check_env_conflicts, "app");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::delete_env_vars, "conflicts");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_init_error);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_migration_result);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_skills_migration_result);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::take_startup_notices);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_app_config_dir_override);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_app_config_dir_override, "path");
