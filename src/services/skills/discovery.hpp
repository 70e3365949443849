#pragma once
// Discovery: the skills that the enabled skill repositories offer. Per repository: a result less
// than ten minutes old is answered from memory; otherwise the server's head commit is asked for,
// an unmoved commit is answered from the cache (memory, or "skill-discovery-cache.json"), and
// anything else downloads the commit's archive (or a branch's) and scans it. At most three
// repositories of one call are worked on at once. A repository that asks for its default
// branch learns the real name and has it written back into its row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/skill_repo_records.hpp"
#include "services/skills/download.hpp"

namespace tallowby::services::skills {

struct SkillServiceState;

struct RepoDiscoveryOutcome {
  std::vector<models::DiscoverableSkill> skills;
  std::string resolved_branch;
  bool from_head = false;  // the branch came from the server's symbolic HEAD
};

models::RepoDiscoveryFailure make_repo_failure(const models::SkillRepo& repo,
                                               std::string error);

// Merges the file into memory once per process; never fails.
void load_discovery_cache(SkillServiceState& state);
// Writes the whole map; a failure is logged.
void save_discovery_cache(SkillServiceState& state);
// Stores one result unless the generation moved since `generation` or a later task stored one.
void store_discovery_result(SkillServiceState& state, const models::SkillRepo& repo,
                            std::chrono::steady_clock::time_point started,
                            std::uint64_t generation, std::optional<std::string> commit,
                            const std::string& resolved_branch,
                            std::vector<models::DiscoverableSkill> skills, bool save,
                            bool from_head);
// Forgets the host's kind and its discovery results (after its token changed).
void invalidate_host_discovery(SkillServiceState& state, std::string_view host);
// Stores a branch learnt from the server in a row that still asks for the default one.
void write_back_resolved_branch(const database::Database& db, const models::SkillRepo& repo,
                                std::string_view resolved);
// The first of each key, keys compared lower-cased.
void dedup_skills_by_key(std::vector<models::DiscoverableSkill>& skills);
// By lower-cased name, stable.
void sort_skills_by_name(std::vector<models::DiscoverableSkill>& skills);

awaitable<Result<RepoDiscoveryOutcome>> discover_skills_in_repo(RepoFetchEnv env,
                                                                models::SkillRepo repo,
                                                                bool force_refresh);
// Every enabled repository; only a failed repository list fails the call.
awaitable<Result<models::SkillDiscoveryResult>> discover_available_skills(
    RepoFetchEnv env, const database::Database& db, bool force_refresh);
// The first repository with exactly this owner and name (none: an empty result).
awaitable<Result<models::SkillDiscoveryResult>> discover_repo_skills(
    RepoFetchEnv env, const database::Database& db, std::string owner, std::string name);

}  // namespace tallowby::services::skills
