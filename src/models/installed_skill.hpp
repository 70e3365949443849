#pragma once
// The skill records kept in the database: an installed skill (`InstalledSkill`) with the tools
// it is turned on for, and a repository in which skills are discovered (`SkillRepo`), plus the
// repositories a new installation starts with. Read and written by the skills data access and
// the skills service; exchanged with the interface.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/discovery_records.hpp"
#include "models/mcp_records.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct InstalledSkill {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // The skill's folder name in the central store.
  std::string directory;
  std::optional<std::string> repo_host;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_branch;
  std::optional<std::string> readme_url;
  // The Pi and Oh My Pi flags are not stored; only the installed-skills listing fills them.
  SkillApps apps;
  std::int64_t installed_at = 0;
  std::optional<std::string> content_hash;
  std::int64_t updated_at = 0;
  friend bool operator==(const InstalledSkill&, const InstalledSkill&) = default;
};
const RecordDesc<InstalledSkill>& record_desc(Tag<InstalledSkill>);

struct SkillRepo {
  std::string host{kDefaultSkillRepoHost};
  std::string owner;
  std::string name;
  std::string branch;
  bool enabled = false;
  friend bool operator==(const SkillRepo&, const SkillRepo&) = default;
};
const RecordDesc<SkillRepo>& record_desc(Tag<SkillRepo>);

// The repositories of a fresh installation, all enabled on the default host, in the
// order they are seeded.
const std::vector<SkillRepo>& default_skill_repos();

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::InstalledSkill);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SkillRepo);
