#include "services/skills/steps.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core/log.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/repo_ref.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"

namespace tallowby::services::skills {

using models::AppType;

Result<std::vector<models::InstalledSkill>> list_installed_skills(const SkillEnv& env) {
  auto tool_dir = [](AppType app) -> std::optional<fs::path> {
    auto dir = app_skills_dir(app);
    if (!dir) {
      return std::nullopt;
    }
    return *dir;
  };
  auto name_ok = [](std::string_view name) { return validate_skill_directory(name).has_value(); };
  return database::dao::list_installed_skills(env.db, tool_dir, name_ok);
}

Status register_and_sync_skill(const SkillEnv& env, const models::InstalledSkill& skill,
                               AppType current, std::vector<models::SkillMovedAside>* moved_aside) {
  const fs::path store = TRY(skills_store_dir());
  TRY_VOID(check_target_before_install(store / skill.directory, skill.directory, current));
  TRY_VOID(database::dao::save_skill(env.db, skill));
  if (auto synced = sync_skill_to_app(env, skill.directory, current, moved_aside); !synced) {
    if (auto removed = database::dao::delete_skill_row(env.db, skill.id); !removed) {
      TLOG_ERROR(kSyncLogTarget, "Failed to roll back Skill {} after sync error: {}", skill.id,
                 removed.error().display());
    }
    return synced;
  }
  return {};
}

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

}  // namespace

Result<std::optional<models::InstalledSkill>> find_same_directory_skill(
    const SkillEnv& env, const models::DiscoverableSkill& skill, std::string_view directory,
    AppType current, std::vector<models::SkillMovedAside>* moved_aside) {
  const auto all = TRY(database::dao::get_all_skills(env.db));
  const models::InstalledSkill* found = nullptr;
  for (const auto& [id, row] : all) {
    if (lower_ascii(row.directory) == lower_ascii(std::string(directory))) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) {
    return std::optional<models::InstalledSkill>{};
  }
  const std::string owner = found->repo_owner.value_or("unknown");
  const bool same =
      owner == skill.repo_owner && found->repo_name && *found->repo_name == skill.repo_name &&
      found->repo_host.value_or(std::string(models::kDefaultSkillRepoHost)) == skill.repo_host;
  if (!same) {
    const std::string suggestion = "uninstallFirst";
    return fail(AppError::message(format_error_json(
        "SKILL_DIRECTORY_CONFLICT",
        {{"directory", std::string(directory)},
         {"existing_repo", fmt::format("{}/{}", owner, found->repo_name.value_or("unknown"))},
         {"new_repo", fmt::format("{}/{}", skill.repo_owner, skill.repo_name)}},
        &suggestion)));
  }
  models::InstalledSkill updated = *found;
  if (bool* flag = updated.apps.flag(models::app_type_id(current))) {
    *flag = true;
  }
  TRY_VOID(database::dao::save_skill(env.db, updated));
  TRY_VOID(sync_skill_to_app(env, updated.directory, current, moved_aside));
  TLOG_INFO(kSkillLogTarget, "Skill {} 已存在，更新 {} 启用状态", updated.name,
            tool_variant_name(current));
  return std::optional<models::InstalledSkill>{std::move(updated)};
}

std::optional<std::string> skill_md_repo_path(const fs::path& skill_dir, const fs::path& root) {
  if (!path_starts_with(skill_dir.lexically_normal(), root.lexically_normal())) {
    return std::nullopt;
  }
  std::string out;
  for (const fs::path& part :
       skill_dir.lexically_normal().lexically_relative(root.lexically_normal())) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "..") {
      continue;
    }
    out += s + "/";
  }
  return out + "SKILL.md";
}

std::string readme_path_for_skill(const std::optional<std::string>& repo_path,
                                  const std::optional<std::string>& readme_url,
                                  std::string_view directory) {
  if (repo_path) {
    return *repo_path;
  }
  auto trim_slashes = [](std::string s) {
    while (!s.empty() && s.back() == '/') {
      s.pop_back();
    }
    return s;
  };
  if (auto path = repo_path_from_readme_url(readme_url)) {
    if (*path == "SKILL.md" || path->ends_with("/SKILL.md")) {
      return *path;
    }
    return trim_slashes(*path) + "/SKILL.md";
  }
  return trim_slashes(std::string(directory)) + "/SKILL.md";
}

AppError invalid_skill_directory_error(std::string_view directory) {
  const std::string suggestion = "checkZipContent";
  return AppError::message(format_error_json("INVALID_SKILL_DIRECTORY",
                                             {{"directory", std::string(directory)}}, &suggestion));
}

namespace {

constexpr std::array<AppType, 8> kStrictTools = {
    AppType::Mcode,   AppType::Agy,       AppType::Kimi,      AppType::Dsh,
    AppType::Copilot, AppType::WorkBuddy, AppType::Codebuddy, AppType::Qoder,
};
constexpr std::array<AppType, 2> kLenientTools = {AppType::Pi, AppType::Omp};
constexpr std::array<AppType, 9> kPlainTools = {
    AppType::Claude,   AppType::ClaudeDesktop, AppType::Codex,  AppType::Gemini, AppType::GrokBuild,
    AppType::OpenCode, AppType::OpenClaw,      AppType::Hermes, AppType::ZCode,
};

AppError with_cause(std::string message, const AppError& cause) {
  TLOG_WARN(kSkillLogTarget, "{}: {}", message, error_chain(cause));
  return AppError::message(std::move(message));
}

}  // namespace

Result<models::SkillUninstallResult> uninstall_skill(const SkillEnv& env, std::string_view id) {
  auto guard = env.lock.write();
  auto row = TRY(database::dao::get_skill(env.db, id));
  if (!row) {
    return fail(AppError::message(fmt::format("Skill not found: {}", id)));
  }
  const models::InstalledSkill skill = std::move(*row);
  models::SkillUninstallResult result;

  auto checked = validate_skill_directory(skill.directory);
  if (!checked) {
    TLOG_WARN(kSkillLogTarget,
              "Skill {} 的 directory 非法（{:?}），跳过文件清理，仅删除数据库记录: {}", skill.id,
              skill.directory, checked.error().display());
    TRY(database::dao::delete_skill_row(env.db, skill.id));
    result.pi_cleanup_incomplete = true;
    return result;
  }
  const std::string dir = *checked;
  const fs::path store = TRY(skills_store_dir());
  const fs::path store_copy = store / dir;

  struct Remembered {
    AppType app;
    fs::path target;
  };
  std::vector<Remembered> strict;
  for (AppType app : kStrictTools) {
    const bool* flag = skill.apps.flag(models::app_type_id(app));
    if (flag == nullptr || !*flag) {
      continue;
    }
    const fs::path tool_dir = TRY(app_skills_dir_checked(store, app));
    const fs::path target = tool_dir / dir;
    if (auto state = inspect_skill_target(store_copy, target, dir, app); !state) {
      return fail(with_cause(fmt::format("{} Skill could not be verified; uninstall cancelled",
                                         models::app_type_id(app)),
                             state.error()));
    }
    strict.push_back({app, target});
  }

  std::vector<fs::path> preserved;
  std::vector<Remembered> lenient;
  for (AppType app : kLenientTools) {
    auto tool_dir = app_skills_dir(app);
    if (!tool_dir) {
      TLOG_WARN(kSkillLogTarget, "Skill {} 卸载时无法解析 {} Skills 目录，跳过清理: {}", skill.id,
                tool_variant_name(app), tool_dir.error().display());
      result.pi_cleanup_incomplete = true;
      continue;
    }
    if (same_directory(*tool_dir, store)) {
      TLOG_DEBUG(kSkillLogTarget, "Skill {} 的 {} Skills 目录与 SSOT 相同", skill.id,
                 tool_variant_name(app));
      continue;
    }
    const fs::path target = *tool_dir / dir;
    if (auto state = inspect_skill_target(store_copy, target, dir, app); !state) {
      TLOG_WARN(kSkillLogTarget, "Skill {} 卸载时跳过 {} 清理，保留 {}: {}", skill.id,
                tool_variant_name(app), path_text(target), state.error().display());
      preserved.push_back(target);
      result.pi_cleanup_incomplete = true;
      continue;
    }
    lenient.push_back({app, target});
  }

  auto backup = TRY(create_skill_backup(skill, preserved));
  if (backup) {
    result.backup_path = path_text(*backup);
  }

  for (const Remembered& r : strict) {
    if (auto removed = remove_managed_target(store_copy, r.target, dir, r.app); !removed) {
      return fail(
          with_cause("Managed Skill could not be removed; uninstall cancelled", removed.error()));
    }
  }
  for (const Remembered& r : lenient) {
    if (auto removed = remove_managed_target(store_copy, r.target, dir, r.app); !removed) {
      TLOG_WARN(kSkillLogTarget, "Skill {} 卸载时 {} 清理失败，将继续卸载: {}", skill.id,
                tool_variant_name(r.app), removed.error().display());
      result.pi_cleanup_incomplete = true;
      if (exists_or_link(r.target)) {
        preserved.push_back(r.target);
      }
    }
  }
  for (AppType app : kPlainTools) {
    (void)remove_skill_from_app(env, dir, app, preserved);
  }

  bool keep_store = false;
  for (const fs::path& p : preserved) {
    if (paths_overlap(store_copy, p)) {
      keep_store = true;
    }
  }
  if (keep_store) {
    TLOG_WARN(kSkillLogTarget, "Skill {} 的 SSOT 路径与保留的原生副本重叠，跳过文件删除", skill.id);
  } else if (exists_or_link(store_copy)) {
    TRY_VOID(remove_skill_entry(store_copy));
  }
  TRY(database::dao::delete_skill_row(env.db, skill.id));
  if (!preserved.empty()) {
    result.preserved_pi_path = path_text(preserved.front());
  }
  TLOG_INFO(kSkillLogTarget, "Skill {} 卸载成功{}", skill.name,
            result.backup_path ? fmt::format(", backup: {}", *result.backup_path) : std::string());
  return result;
}

Result<std::size_t> refresh_local_metadata(const SkillEnv& env) {
  struct Candidate {
    models::InstalledSkill seen;
    std::string name;
    std::optional<std::string> description;
    std::string hash;
  };
  std::vector<Candidate> candidates;
  fs::path store_seen;
  {
    models::OrderedMap<models::InstalledSkill> all;
    {
      auto guard = env.lock.read();
      all = TRY(database::dao::get_all_skills(env.db));
      store_seen = TRY(skills_store_dir());
    }
    for (const auto& [id, skill] : all) {
      if (skill.repo_owner) {
        continue;
      }
      auto dir = validate_skill_directory(skill.directory);
      if (!dir) {
        TLOG_WARN(kSkillLogTarget, "Skill directory 非法，跳过元数据刷新: {}",
                  dir.error().display());
        continue;
      }
      const fs::path folder = store_seen / *dir;
      std::error_code ec;
      if (!fs::exists(folder / "SKILL.md", ec)) {
        continue;
      }
      auto hash = compute_skill_content_hash(folder, true);
      if (!hash) {
        TLOG_WARN(kSkillLogTarget, "计算 Skill {} 哈希失败，跳过元数据刷新: {}", skill.id,
                  hash.error().display());
        continue;
      }
      if (skill.content_hash && *skill.content_hash == *hash) {
        continue;
      }
      auto meta = read_skill_meta_or_default(folder / "SKILL.md", *dir);
      candidates.push_back({skill, std::move(meta.name), std::move(meta.description), *hash});
    }
  }
  if (candidates.empty()) {
    return std::size_t{0};
  }
  auto guard = env.lock.write();
  const fs::path store_now = TRY(skills_store_dir());
  if (store_now != store_seen) {
    return std::size_t{0};
  }
  std::size_t updated = 0;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const Candidate& c : candidates) {
    auto row = TRY(database::dao::get_skill(env.db, c.seen.id));
    if (!row || row->installed_at != c.seen.installed_at || row->directory != c.seen.directory ||
        row->repo_owner || row->content_hash != c.seen.content_hash) {
      continue;
    }
    models::InstalledSkill next = *row;
    next.name = c.name;
    next.description = c.description;
    next.content_hash = c.hash;
    next.updated_at = now;
    if (TRY(database::dao::update_skill(env.db, next))) {
      TLOG_INFO(kSkillLogTarget, "已刷新本地 Skill {} 的过期元数据", next.name);
      ++updated;
    }
  }
  return updated;
}

}  // namespace tallowby::services::skills
