#include "commands/skill.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "commands/frame.hpp"
#include "core/fs.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/migration.hpp"
#include "services/skills/steps.hpp"
#include "services/skills/store.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/unmanaged.hpp"
#include "services/skills/zip_install.hpp"
#include "shell/opener.hpp"

namespace tallowby::commands {
namespace {

namespace sk = services::skills;
namespace fs = std::filesystem;

constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";
constexpr std::string_view kResyncFailed = "重新同步 Skill 失败: {}";

Status open_folder_text(const fs::path& dir) {
  if (auto st = shell::open_with_default_handler(dir.string()); !st) {
    return fail(AppError::message(fmt::format("打开文件夹失败: {}", st.error().display())));
  }
  return {};
}

}  // namespace

awaitable<Result<std::vector<models::InstalledSkill>>> get_installed_skills(SkillCtx state) {
  auto body = [state] { return sk::list_installed_skills(sk::skill_env(*state)); };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Status> toggle_skill_app(SkillCtx state, std::string id, std::string app, bool enabled) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = [state, id = std::move(id), tool, enabled]() -> Status {
    return sk::toggle_skill_for_app(sk::skill_env(*state), id, tool, enabled);
  };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::SkillUninstallResult>> uninstall_skill_unified(SkillCtx state,
                                                                        std::string id) {
  auto body = [state, id = std::move(id)] {
    return sk::uninstall_skill(sk::skill_env(*state), id);
  };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<std::size_t>> refresh_local_skill_metadata(SkillCtx state) {
  auto body = [state] { return sk::refresh_local_metadata(sk::skill_env(*state)); };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<std::vector<models::SkillResyncResult>>> resync_skills_to_apps(SkillCtx state) {
  auto body = [state]() -> Result<std::vector<models::SkillResyncResult>> {
    return sk::resync_all_apps(sk::skill_env(*state));
  };
  co_return co_await worker_body(kResyncFailed, std::move(body));
}

awaitable<Result<std::vector<models::UnmanagedSkill>>> scan_unmanaged_skills(SkillCtx state) {
  auto body = [state] { return sk::scan_unmanaged(sk::skill_env(*state)); };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<std::vector<models::InstalledSkill>>> import_skills_from_apps(
    SkillCtx state, std::vector<models::ImportSkillSelection> imports) {
  auto body = [state, imports = std::move(imports)] {
    return sk::import_from_apps(sk::skill_env(*state), imports);
  };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::ZipInstallResult>> install_skills_from_zip(SkillCtx state,
                                                                    std::string file_path,
                                                                    std::string current_app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(current_app));
  auto body = [state, path = std::move(file_path), tool] {
    return sk::install_from_zip(sk::skill_env(*state), fs::path(path), tool);
  };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::InstalledSkill>> restore_skill_backup(SkillCtx state,
                                                               std::string backup_id,
                                                               std::string current_app) {
  const models::AppType tool = CO_TRY(models::parse_app_type(current_app));
  auto body = [state, id = std::move(backup_id), tool] {
    return sk::restore_skill_from_backup(sk::skill_env(*state), id, tool);
  };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<models::SkillStorageMigrationResult>> migrate_skill_storage(
    SkillCtx state, settings::SkillStorageLocation target) {
  auto body = [state, target] {
    return sk::migrate_skill_store_location(sk::skill_env(*state), target);
  };
  co_return co_await worker_body("{}", std::move(body));
}

awaitable<Result<std::string>> get_tallowby_skills_dir() {
  co_return sk::path_text(sk::app_data_skills_dir());
}

awaitable<Result<bool>> open_tallowby_skills_dir() {
  const fs::path dir = sk::app_data_skills_dir();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (auto made = core::fs::create_dir_all_checked(dir); !made) {
      co_return fail(AppError::message(fmt::format("创建目录失败: {}", made.error().display())));
    }
  }
  CO_TRY_VOID(open_folder_text(dir));
  co_return true;
}

awaitable<Status> open_skill_dir(std::string directory) {
  const std::string dir = CO_TRY(sk::validate_skill_directory(directory));
  const fs::path store = CO_TRY(sk::skills_store_dir());
  const fs::path path = store / dir;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    co_return fail(AppError::message(fmt::format("目录不存在: {}", sk::path_text(path))));
  }
  co_return open_folder_text(path);
}

Result<std::vector<models::SkillBackupEntry>> get_skill_backups() {
  return sk::list_skill_backups();
}

Result<bool> delete_skill_backup(std::string backup_id) {
  TRY_VOID(sk::remove_skill_backup(backup_id));
  return true;
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_installed_skills, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::toggle_skill_app, "state", "id", "app",
                                 "enabled");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::uninstall_skill_unified, "state", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::refresh_local_skill_metadata, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::resync_skills_to_apps, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::scan_unmanaged_skills, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_skills_from_apps, "state", "imports");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::install_skills_from_zip, "state", "filePath",
                                 "currentApp");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::restore_skill_backup, "state", "backupId",
                                 "currentApp");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::migrate_skill_storage, "state", "target");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_tallowby_skills_dir);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_tallowby_skills_dir);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_skill_dir, "directory");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_skill_backups);
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::delete_skill_backup, "backupId");
