#include "models/installed_skill.hpp"

#include <tuple>

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<InstalledSkill>& record_desc(Tag<InstalledSkill>) {
  using S = InstalledSkill;
  static const auto d = record<S>("InstalledSkill")
                            .field("id", &S::id)
                            .field("name", &S::name)
                            .field("description", &S::description)
                            .field("directory", &S::directory)
                            .field("repoHost", &S::repo_host)
                            .field("repoOwner", &S::repo_owner)
                            .field("repoName", &S::repo_name)
                            .field("repoBranch", &S::repo_branch)
                            .field("readmeUrl", &S::readme_url)
                            .field("apps", &S::apps, UseDefault{})
                            .field("installedAt", &S::installed_at)
                            .field("contentHash", &S::content_hash)
                            .field("updatedAt", &S::updated_at, UseDefault{});
  return d;
}

const RecordDesc<SkillRepo>& record_desc(Tag<SkillRepo>) {
  static const auto d = record<SkillRepo>("SkillRepo")
                            .field("host", &SkillRepo::host, UseDefault{})
                            .field("owner", &SkillRepo::owner)
                            .field("name", &SkillRepo::name)
                            .field("branch", &SkillRepo::branch)
                            .field("enabled", &SkillRepo::enabled);
  return d;
}

const std::vector<SkillRepo>& default_skill_repos() {
  static const std::vector<SkillRepo> repos = [] {
    std::vector<SkillRepo> out;
    for (const auto& [owner, name, branch] :
         {std::tuple{"anthropics", "skills", "main"},
          std::tuple{"ComposioHQ", "awesome-claude-skills", "master"}}) {
      SkillRepo repo;
      repo.owner = owner;
      repo.name = name;
      repo.branch = branch;
      repo.enabled = true;
      out.push_back(std::move(repo));
    }
    return out;
  }();
  return repos;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::InstalledSkill);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SkillRepo);
