#pragma once
// The installed-skill steps the commands share: the listing with Pi and Oh My Pi read from their
// folders, registering a new record with its first sync, uninstalling with a backup first, and
// bringing the name and description of local skills up to date.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/discovery_records.hpp"
#include "models/skill_records.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

// Every row by name with `pi` and `omp` taken from the tools' folders.
Result<std::vector<models::InstalledSkill>> list_installed_skills(const SkillEnv& env);

// Saves the record and syncs it into `current`; a failed sync deletes the row again.
// The caller holds the write side of the skills lock.
Status register_and_sync_skill(const SkillEnv& env, const models::InstalledSkill& skill,
                               models::AppType current,
                               std::vector<models::SkillMovedAside>* moved_aside = nullptr);

// An installed skill already using `directory` (ASCII case ignored): the same repository's skill
// gets `current` enabled and synced and is returned; another one is SKILL_DIRECTORY_CONFLICT.
// Nothing when the name is free. The caller holds the write side of the skills lock. What the
// sync moved out of the way is appended to `moved_aside` when given.
Result<std::optional<models::InstalledSkill>> find_same_directory_skill(
    const SkillEnv& env, const models::DiscoverableSkill& skill, std::string_view directory,
    models::AppType current, std::vector<models::SkillMovedAside>* moved_aside = nullptr);

// The repository-relative path of the folder's SKILL.md ("/" separators), or none when the
// folder is not below the root.
std::optional<std::string> skill_md_repo_path(const fs::path& skill_dir, const fs::path& root);
std::string readme_path_for_skill(const std::optional<std::string>& repo_path,
                                  const std::optional<std::string>& readme_url,
                                  std::string_view directory);
AppError invalid_skill_directory_error(std::string_view directory);

// Takes the write side of the skills lock.
Result<models::SkillUninstallResult> uninstall_skill(const SkillEnv& env, std::string_view id);

// The number of local skills whose stored name, description and hash were refreshed.
Result<std::size_t> refresh_local_metadata(const SkillEnv& env);

}  // namespace tallowby::services::skills
