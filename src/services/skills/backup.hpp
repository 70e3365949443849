#pragma once
// Skill backups in `skill-backups` of the application directory: one folder per backup with the
// skill's folder as `skill/` and its record in `meta.json`; the newest 20 stay. Uninstall takes
// one before it removes anything; the interface lists, restores and deletes them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/skill_records.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

inline constexpr std::string_view kBackupLogTarget = "tallowby_lib::services::skill::backup";
inline constexpr std::size_t kSkillBackupRetain = 20;

// `skill-backups` in the application directory, created when missing.
Result<fs::path> skill_backups_dir();
// Every character outside ASCII letters, digits, '.', '_' and '-' becomes '-', then '-' is
// trimmed from both ends; nothing left gives "skill".
std::string backup_folder_name_part(std::string_view directory);
// The backup folder of an id that is one plain path component; "Invalid backup id: {}" for an
// id holding "..", '/' or '\\', an id that is blank or only dots.
Result<fs::path> skill_backup_dir_for_id(std::string_view id);
Result<models::SkillBackupMetadata> read_skill_backup_metadata(const fs::path& backup_dir);

// Copies the store copy (or the first tool copy found) of the skill; nothing when there is no
// folder to copy. `leave_out`: folders that must not be taken as the source.
Result<std::optional<fs::path>> create_skill_backup(const models::InstalledSkill& skill,
                                                    const std::vector<fs::path>& leave_out);
// As above, from a chosen source folder (the copy of a folder nobody owns, for instance).
Result<fs::path> create_skill_backup_from(const models::InstalledSkill& skill,
                                          const fs::path& source);
// Keeps a folder (or file) of the user's that stands where a skill must go, under the record
// "local:<directory>" named after its SKILL.md when it has one; the restore command takes it.
Result<fs::path> back_up_foreign_entry(const fs::path& entry, std::string_view directory);
// Newest first.
Result<std::vector<models::SkillBackupEntry>> list_skill_backups();
// Takes the write side of the skills lock. What the sync into `current` moved out of the way is
// appended to `moved_aside` when given.
Result<models::InstalledSkill> restore_skill_from_backup(
    const SkillEnv& env, std::string_view id, models::AppType current,
    std::vector<models::SkillMovedAside>* moved_aside = nullptr);
Status remove_skill_backup(std::string_view id);

}  // namespace tallowby::services::skills
