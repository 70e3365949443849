#pragma once
// Installing one skill picked from a repository listing into the store, enabled for one tool.
// A skill already installed from the same repository is only enabled for the further tool; a
// store folder left by an earlier run is adopted without a download. The skills lock is held
// for the look-ups and the save, never during the download.

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/discovery_records.hpp"
#include "models/installed_skill.hpp"
#include "models/skill_records.hpp"
#include "services/skills/download.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

// What the syncs moved out of the way is appended to `moved_aside` when given; it must outlive
// the call.
awaitable<Result<models::InstalledSkill>> install_skill_from_repo(
    RepoFetchEnv net, SkillEnv env, models::DiscoverableSkill skill, models::AppType app,
    std::vector<models::SkillMovedAside>* moved_aside = nullptr);

}  // namespace tallowby::services::skills
