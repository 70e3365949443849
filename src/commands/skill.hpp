#pragma once
// The installed-skill commands of the interface: the list, per-tool toggle, uninstall, local
// metadata refresh, unmanaged skills and their import, zip install, backups (list, restore,
// delete), the store move and the skill folders. Thin: each runs one step of the skill service
// (services/skills) on a blocking worker and answers its result or its error text.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/installed_skill.hpp"
#include "models/skill_records.hpp"
#include "settings/settings.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

using SkillCtx = std::shared_ptr<services::AppContext>;

awaitable<Result<std::vector<models::InstalledSkill>>> get_installed_skills(SkillCtx state);
awaitable<Status> toggle_skill_app(SkillCtx state, std::string id, std::string app, bool enabled);
awaitable<Result<models::SkillUninstallResult>> uninstall_skill_unified(SkillCtx state,
                                                                        std::string id);
awaitable<Result<std::size_t>> refresh_local_skill_metadata(SkillCtx state);
awaitable<Result<std::vector<models::SkillResyncResult>>> resync_skills_to_apps(SkillCtx state);
awaitable<Result<std::vector<models::UnmanagedSkill>>> scan_unmanaged_skills(SkillCtx state);
awaitable<Result<std::vector<models::InstalledSkill>>> import_skills_from_apps(
    SkillCtx state, std::vector<models::ImportSkillSelection> imports);
awaitable<Result<models::ZipInstallResult>> install_skills_from_zip(SkillCtx state,
                                                                    std::string file_path,
                                                                    std::string current_app);
awaitable<Result<models::InstalledSkill>> restore_skill_backup(SkillCtx state,
                                                               std::string backup_id,
                                                               std::string current_app);
awaitable<Result<models::SkillStorageMigrationResult>> migrate_skill_storage(
    SkillCtx state, settings::SkillStorageLocation target);
awaitable<Result<std::string>> get_tallowby_skills_dir();
awaitable<Result<bool>> open_tallowby_skills_dir();
awaitable<Status> open_skill_dir(std::string directory);
Result<std::vector<models::SkillBackupEntry>> get_skill_backups();
Result<bool> delete_skill_backup(std::string backup_id);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_installed_skills, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::toggle_skill_app, "state", "id", "app", "enabled");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::uninstall_skill_unified, "state", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::refresh_local_skill_metadata, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::resync_skills_to_apps, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::scan_unmanaged_skills, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_skills_from_apps, "state", "imports");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::install_skills_from_zip, "state", "filePath",
                            "currentApp");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::restore_skill_backup, "state", "backupId",
                            "currentApp");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::migrate_skill_storage, "state", "target");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_tallowby_skills_dir);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_tallowby_skills_dir);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_skill_dir, "directory");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_skill_backups);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::delete_skill_backup, "backupId");
