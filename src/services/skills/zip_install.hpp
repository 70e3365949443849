#pragma once
// Installing every skill of a zip file the user picked: extraction into a fresh private
// temporary folder, one store folder and row per skill folder found, synced into the current
// tool. A store folder that no installed skill owns is kept as a backup before it is replaced.

#include <filesystem>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/skill_records.hpp"
#include "services/skills/archive.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

Result<models::ZipInstallResult> install_from_zip(const SkillEnv& env, const fs::path& zip_path,
                                                  models::AppType current,
                                                  const ArchiveLimits& limits = {});

}  // namespace tallowby::services::skills
