#pragma once
// Update checks and in-place updates of skills installed from repositories. Detection compares
// the content hash of the store copy with that of the skill's folder in a fresh download (a hash
// of the older form that counted Python caches is migrated silently). An update backs the skill
// up, then replaces the store folder (staged beside it, put back on failure) or, when tools keep
// copies of their own, the store folder and those copies together, rolled back in reverse order
// when any step or the save fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/skill_repo_records.hpp"
#include "services/skills/download.hpp"
#include "services/skills/store.hpp"
#include "services/skills/sync.hpp"

namespace tallowby::services::skills {

// The found record of an installed skill: by documentation path, else by folder name (ASCII case
// ignored), else by the one record whose trimmed name equals the folder name.
std::optional<models::DiscoverableSkill> match_installed_skill(
    const std::vector<models::DiscoverableSkill>& found, std::string_view directory,
    const std::optional<std::string>& readme_url);

// The skill folders of an extracted repository (skill folders do not nest).
Status scan_skill_dirs(HostKindCache& kinds, const fs::path& dir, const fs::path& root,
                       const models::SkillRepo& repo,
                       std::vector<models::DiscoverableSkill>& out);

// `dest` replaced by a copy of `source` through a ".skill-update-" staging folder beside it.
Status replace_skill_dir_staged(const fs::path& source, const fs::path& dest);

// A tool's existing entry of the skill (a refused foreign entry of Pi or Oh My Pi is skipped).
Result<SkillTargetState> check_update_target(models::AppType app, const fs::path& store_copy,
                                             const fs::path& entry, std::string_view directory);

struct UpdateToolTarget {
  fs::path path;
  SkillTargetState state;
  models::AppType app;
};

// The store folder and the tools' entries replaced as one change, then the record saved; any
// failure puts every reached destination back, in reverse order.
Result<models::InstalledSkill> replace_managed_skill(const SkillEnv& env, const fs::path& source,
                                                     const fs::path& store_copy,
                                                     std::string_view directory,
                                                     const std::vector<UpdateToolTarget>& targets,
                                                     const std::vector<fs::path>& missing,
                                                     const models::InstalledSkill& updated);
Result<models::InstalledSkill> save_updated_skill(const SkillEnv& env,
                                                  const models::InstalledSkill& updated);

awaitable<Result<models::SkillUpdateCheck>> check_skill_updates(RepoFetchEnv net, SkillEnv env);
awaitable<Result<models::InstalledSkill>> update_skill(RepoFetchEnv net, SkillEnv env,
                                                       std::string id);

}  // namespace tallowby::services::skills
