/*
 * Turns the shared lock file into a map from skill name to GitHub origin, and derives from that
 * map a skill's identity and the repositories to add to the database. The reader logs problems and
 * hands back an empty map, so its callers go on as if nothing were locked. The identity and
 * registration steps work on the map alone and do not read the file again. A branch that is not
 * known stays empty in the map and becomes "HEAD" where a concrete one is needed.
 */
#include "services/skills/agents_lock.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/skills.hpp"
#include "models/skill_records.hpp"
#include "services/skills/repo_ref.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

namespace {

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) {
    return {};
  }
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

}  // namespace

// Looks for "/tree/", then "#", then "?", and the first of these marks present decides: once
// "/tree/" or "#" is found, an empty name after it gives nothing and the later forms are not
// tried.
std::optional<std::string> branch_from_source_url(std::string_view url) {
  const std::string u = trimmed(url);
  if (u.empty()) {
    return std::nullopt;
  }
  auto non_empty = [](std::string s) -> std::optional<std::string> {
    s = trimmed(s);
    if (s.empty()) {
      return std::nullopt;
    }
    return s;
  };
  if (auto pos = u.find("/tree/"); pos != std::string::npos) {
    // The 6 is the length of "/tree/": "owner/repo/tree/dev/skills/x" leaves "dev/skills/x" and
    // gives "dev".
    const std::string rest = u.substr(pos + 6);
    return non_empty(rest.substr(0, rest.find('/')));
  }
  if (auto pos = u.find('#'); pos != std::string::npos) {
    const std::string rest = u.substr(pos + 1);
    // Cuts at the first "&", so "#dev&x=1" gives "dev"; without one, find returns npos and the
    // whole fragment is taken.
    return non_empty(rest.substr(0, rest.find('&')));
  }
  if (auto pos = u.find('?'); pos != std::string::npos) {
    std::string_view query = std::string_view(u).substr(pos + 1);
    while (true) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (const auto eq = piece.find('='); eq != std::string_view::npos) {
        const std::string_view key = piece.substr(0, eq);
        if (key == "ref" || key == "branch") {
          // An empty value does not end the search: "?ref=&branch=dev" passes over `ref` and gives
          // "dev".
          if (auto b = non_empty(std::string(piece.substr(eq + 1)))) {
            return b;
          }
        }
      }
      if (amp == std::string_view::npos) {
        break;
      }
      query.remove_prefix(amp + 1);
    }
  }
  return std::nullopt;
}

std::expected<AgentsLockMap, std::string> parse_agents_lock(std::string_view text) {
  auto file = models::from_text<models::AgentsLockFile>(text);
  if (!file) {
    return std::unexpected(file.error().display());
  }
  AgentsLockMap out;
  for (auto& [name, skill] : file->skills) {
    if (!skill.source || skill.source_type != "github") {
      continue;
    }
    // The source is split at its first slash, "owner/repo" into owner and repository; an entry
    // without a slash is left out rather than failing the whole file.
    const auto slash = skill.source->find('/');
    if (slash == std::string::npos) {
      continue;
    }
    LockedSkillSource entry{skill.source->substr(0, slash), skill.source->substr(slash + 1),
                            std::move(skill.skill_path), std::nullopt};
    // The explicit branch comes first, then the source branch, then what the URL tells. A blank
    // value counts as absent and falls through to the next.
    if (skill.branch && !trimmed(*skill.branch).empty()) {
      entry.branch = trimmed(*skill.branch);
    } else if (skill.source_branch && !trimmed(*skill.source_branch).empty()) {
      entry.branch = trimmed(*skill.source_branch);
    } else if (skill.source_url) {
      entry.branch = branch_from_source_url(*skill.source_url);
    }
    out.insert_or_assign(name, std::move(entry));
  }
  return out;
}

AgentsLockMap read_agents_lock() {
  const fs::path path = core::fs::get_home_dir() / ".agents" / ".skill-lock.json";
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    // Having no lock file is a normal state and is logged at debug level; other read errors are
    // warnings.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      TLOG_DEBUG(kSkillLogTarget, "未找到 agents lock 文件: {}", path_text(path));
    } else {
      TLOG_WARN(kSkillLogTarget, "读取 agents lock 文件失败 ({}): {}", path_text(path),
                os_error_text(bytes.error()));
    }
    return {};
  }
  if (!core::is_valid_utf8(*bytes)) {
    TLOG_WARN(kSkillLogTarget, "读取 agents lock 文件失败 ({}): {}", path_text(path),
              "stream did not contain valid UTF-8");
    return {};
  }
  auto parsed = parse_agents_lock(*bytes);
  if (!parsed) {
    TLOG_WARN(kSkillLogTarget, "解析 agents lock 文件失败 ({}): {}", path_text(path),
              parsed.error());
    return {};
  }
  AgentsLockMap out = std::move(*parsed);
  TLOG_INFO(kSkillLogTarget, "agents lock 文件解析完成，共识别 {} 个 github skill", out.size());
  return out;
}

LockIdentity lock_skill_identity(const AgentsLockMap& lock, std::string_view name) {
  auto it = lock.find(name);
  if (it == lock.end()) {
    // A skill the lock does not know gets a "local:" id and no repository fields.
    return LockIdentity{"local:" + std::string(name), {}, {}, {}, {}};
  }
  const LockedSkillSource& l = it->second;
  LockIdentity out;
  out.id = fmt::format("{}/{}:{}", l.owner, l.repo, name);
  out.repo_owner = l.owner;
  out.repo_name = l.repo;
  out.repo_branch = l.branch;
  // The link needs a branch and a path, so "HEAD" and "<name>/SKILL.md" stand in for missing ones;
  // `repo_branch` above keeps the unknown branch empty.
  out.readme_url = build_readme_url(RepoHostKind::GitHub, default_skill_repo_host(), l.owner,
                                    l.repo, l.branch.value_or("HEAD"),
                                    l.skill_path.value_or(std::string(name) + "/SKILL.md"));
  return out;
}

void register_lock_repositories(const database::Database& db, const AgentsLockMap& lock,
                                const std::vector<std::string>& names) {
  // Starts with the stored repositories and grows with the ones handled here, so several skills
  // from one repository lead to one save. The key leaves out the branch: the first named skill
  // decides it.
  std::set<std::pair<std::string, std::string>> seen;
  if (auto stored = database::dao::get_skill_repos(db)) {
    for (const auto& r : *stored) {
      seen.emplace(r.owner, r.name);
    }
  }
  for (const std::string& name : names) {
    auto it = lock.find(name);
    if (it == lock.end()) {
      continue;
    }
    const LockedSkillSource& l = it->second;
    if (!seen.emplace(l.owner, l.repo).second) {
      continue;
    }
    models::SkillRepo repo;
    repo.host = std::string(default_skill_repo_host());
    repo.owner = l.owner;
    repo.name = l.repo;
    repo.branch = l.branch.value_or("HEAD");
    repo.enabled = true;
    // Owner, name and branch come from a file other programs write, so they are checked before
    // they reach the database. A refused or unsaved repository is logged and the loop goes on.
    if (!validate_repo_ref(repo.owner, repo.name, repo.branch)) {
      TLOG_WARN(kSkillLogTarget, "跳过 agents lock 中坐标非法的仓库: {}/{}@{}", repo.owner,
                repo.name, repo.branch);
      continue;
    }
    if (auto saved = database::dao::save_skill_repo(db, repo); !saved) {
      TLOG_WARN(kSkillLogTarget, "保存 skill 仓库 {}/{} 失败: {}", repo.owner, repo.name,
                saved.error().display());
    } else {
      TLOG_INFO(kSkillLogTarget, "从 agents lock 文件发现并添加仓库: {}/{} ({})", repo.owner,
                repo.name, repo.branch);
    }
  }
}

}  // namespace tallowby::services::skills
