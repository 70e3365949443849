#pragma once
// Skill folders that reached the tools without the program: the scan that lists them and the
// import that copies selected ones into the store, enables them for the chosen tools and
// records them.

#include <vector>

#include "core/result.hpp"
#include "models/skill_records.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

// Takes the read side of the skills lock.
Result<std::vector<models::UnmanagedSkill>> scan_unmanaged(const SkillEnv& env);
// Takes the write side of the skills lock. Failures of single selections are collected into the
// final error ("Imported {} Skills; ...") after every other selection ran. What the syncs moved
// out of the way is appended to `moved_aside` when given.
Result<std::vector<models::InstalledSkill>> import_from_apps(
    const SkillEnv& env, const std::vector<models::ImportSkillSelection>& selections,
    std::vector<models::SkillMovedAside>* moved_aside = nullptr);

}  // namespace tallowby::services::skills
