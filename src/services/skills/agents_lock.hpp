#pragma once
// The shared agents lock file `.agents/.skill-lock.json` (read only): where skills installed
// through it came from, so that a skill taken over keeps its GitHub repository.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"

namespace tallowby::services::skills {

struct LockedSkillSource {
  std::string owner;
  std::string repo;
  std::optional<std::string> skill_path;
  std::optional<std::string> branch;
};
using AgentsLockMap = std::map<std::string, LockedSkillSource, std::less<>>;

// Never fails: a missing or broken file gives an empty map.
AgentsLockMap read_agents_lock();
// The GitHub entries of the file's text, or why it does not read as the lock file.
std::expected<AgentsLockMap, std::string> parse_agents_lock(std::string_view text);
std::optional<std::string> branch_from_source_url(std::string_view url);

struct LockIdentity {
  std::string id;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_branch;
  std::optional<std::string> readme_url;
};
LockIdentity lock_skill_identity(const AgentsLockMap& lock, std::string_view name);
// Adds the lock's GitHub repositories of the named skills that are not stored yet; only logs.
void register_lock_repositories(const database::Database& db, const AgentsLockMap& lock,
                                const std::vector<std::string>& names);

}  // namespace tallowby::services::skills
