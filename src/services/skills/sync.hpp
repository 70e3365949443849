#pragma once
// Putting store copies into the tools' skills folders: one skill into one tool (link or copy by
// `skillSyncMethod`), re-sync of one tool and of all, removal, the inspection of what already
// sits at a tool's entry, and the per-tool toggle that changes files, flags and the row
// together. Callers hold the skills lock, except for the toggle and the re-sync of all tools,
// which take it themselves.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/skill_records.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

// What a tool's entry of a skill is, when it is not foreign.
struct TargetAbsent {};
struct TargetSameContent {
  std::string hash;
};
struct TargetManagedLink {
  fs::path target;
};
using SkillTargetState = std::variant<TargetAbsent, TargetSameContent, TargetManagedLink>;

// The tools whose entries are checked before anything is written or deleted there.
bool is_guarded_tool(models::AppType app);
// The tools whose toggle moves the previous entry aside first.
bool is_staged_tool(models::AppType app);
// The tools a re-sync writes to (all but claude-desktop, openclaw, pi and omp).
bool is_resynced_tool(models::AppType app);

Status check_store_skill_source(const fs::path& source, std::string_view directory);

Result<SkillTargetState> inspect_skill_target(const fs::path& store_copy, const fs::path& target,
                                              std::string_view directory, models::AppType app);
Status ensure_no_foreign_target(const fs::path& store_copy, const fs::path& target,
                                std::string_view directory, models::AppType app);
Status remove_managed_target(const fs::path& store_copy, const fs::path& target,
                             std::string_view directory, models::AppType app);
Status check_target_before_install(const fs::path& store_copy, std::string_view directory,
                                   models::AppType app);
Status refresh_managed_target(const SkillEnv& env, const fs::path& store_copy,
                              const fs::path& target, std::string_view directory,
                              const SkillTargetState& recorded, models::AppType app);

// Replaces `target` by a copy of `store_copy`, staged beside it and swapped in by a rename.
Status copy_skill_into_place(const fs::path& store_copy, const fs::path& target,
                             std::string_view directory);

// A folder or file of the user's that stands where the skill goes (not a link into the store,
// not a copy equal to the store copy) is moved into the skill backups first, logged, and added
// to `moved_aside` when given; it is never simply deleted.
using MovedAside = std::vector<models::SkillMovedAside>;
Status sync_skill_to_app(const SkillEnv& env, std::string_view directory, models::AppType app,
                         MovedAside* moved_aside = nullptr);
Result<std::vector<models::SkillSyncFailure>> sync_skills_to_app(const SkillEnv& env,
                                                                 models::AppType app,
                                                                 MovedAside* moved_aside = nullptr);
// Takes the read side of the skills lock; fifteen entries in tool order.
std::vector<models::SkillResyncResult> resync_all_apps(const SkillEnv& env);
Status remove_skill_from_app(const SkillEnv& env, std::string_view directory, models::AppType app,
                             const std::vector<fs::path>& preserved,
                             MovedAside* moved_aside = nullptr);
// Takes the write side of the skills lock.
Status toggle_skill_for_app(const SkillEnv& env, std::string_view id, models::AppType app,
                            bool enabled, MovedAside* moved_aside = nullptr);

// The message of an error and of the errors it carries, joined by ": ".
std::string error_chain(const AppError& e);

}  // namespace tallowby::services::skills

namespace tallowby::services::skills {
// The re-sync that follows a live-configuration write: `sync_skills_to_app` under the read side
// of the skills lock, keeping only the failure of the tool as a whole.
Status project_tool_skills(const SkillEnv& env, models::AppType app);
}  // namespace tallowby::services::skills
