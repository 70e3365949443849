#pragma once
// The two moves of skill folders: the one-time migration of older installations into the
// central store at start-up, and the move of the store between its two locations.

#include <cstdint>

#include "core/result.hpp"
#include "models/skill_records.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

// Rebuilds the records from the tools' skill folders (and the snapshot of the old rows); the
// number of records written. Takes the write side of the skills lock.
Result<std::uint64_t> migrate_skills_to_ssot(const SkillEnv& env);

// Moves every managed folder to the other store, re-points the tools' entries, saves the
// setting and re-syncs. Takes the write side of the skills lock.
Result<models::SkillStorageMigrationResult> migrate_skill_store_location(
    const SkillEnv& env, settings::SkillStorageLocation target);

}  // namespace tallowby::services::skills
