#include "services/skills/zip_install.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/steps.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"

namespace tallowby::services::skills {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// A store folder nobody owns (another agent tool's skill in the shared store, say) is kept as
// a backup before the zip's copy replaces it.
void back_up_unowned(const fs::path& target, const std::string& install_name) {
  auto backup = back_up_foreign_entry(target, install_name);
  if (backup) {
    TLOG_WARN(kZipInstallLogTarget, "Skill 目录 {} 不属于任何已安装 Skill，已备份到 {} 后替换",
              path_text(target), path_text(*backup));
  } else {
    TLOG_WARN(kZipInstallLogTarget, "Skill 目录 {} 备份失败，将继续替换: {}", path_text(target),
              backup.error().display());
  }
}

}  // namespace

Result<models::ZipInstallResult> install_from_zip(const SkillEnv& env, const fs::path& zip_path,
                                                  models::AppType current,
                                                  const ArchiveLimits& limits) {
  ZipArchive archive = TRY(ZipArchive::open(zip_path));
  TempDir temp = TRY(TempDir::create());
  TRY_VOID(extract_archive(archive, temp.path(), ArchiveFlavour::ZipInstall, limits));
  const std::vector<fs::path> folders = collect_skill_dirs(temp.path());
  if (folders.empty()) {
    return fail(AppError::message(archive_error_text("NO_SKILLS_IN_ZIP", {}, "checkZipContent")));
  }

  auto guard = env.lock.write();
  const fs::path store = TRY(skills_store_dir());
  const auto existing = TRY(database::dao::get_all_skills(env.db));
  std::optional<std::string> stem;
  {
    const std::string s = zip_path.stem().string();
    if (core::is_valid_utf8(s)) {
      stem = s;
    }
  }
  std::set<std::string> owned;
  for (const auto& [id, skill] : existing) {
    owned.insert(skill.directory);
  }

  models::ZipInstallResult result;
  for (const fs::path& folder : folders) {
    std::optional<SkillMetadata> meta;
    std::error_code ec;
    if (fs::exists(folder / "SKILL.md", ec)) {
      if (auto m = read_skill_metadata(folder / "SKILL.md")) {
        meta = std::move(*m);
      }
    }
    const std::optional<std::string> meta_name = meta ? meta->name : std::nullopt;
    std::optional<std::string> install;
    auto try_name = [&](const std::optional<std::string>& text) {
      if (!install && text) {
        install = sanitize_skill_dir_name(*text);
      }
    };
    // A skill's store name is its folder's name; SKILL.md at the top of the zip has no folder
    // of its own, so it is named after the zip file.
    if (folder != temp.path()) {
      try_name(folder.filename().string());
    }
    try_name(stem);
    if (!install) {
      return fail(AppError::message(archive_error_text(
          "INVALID_SKILL_DIRECTORY", {{"zip", path_text(zip_path)}}, "checkZipContent")));
    }
    const models::InstalledSkill* taken = nullptr;
    for (const auto& [id, skill] : existing) {
      if (ascii_lower(skill.directory) == ascii_lower(*install)) {
        taken = &skill;
        break;
      }
    }
    if (taken != nullptr) {
      TLOG_WARN(kZipInstallLogTarget, "Skill directory '{}' already exists (from {}), skipping",
                *install, taken->id);
      result.skipped.push_back({*install, taken->id, taken->name});
      continue;
    }
    const std::string name = meta_name ? *meta_name : *install;
    const fs::path target = store / *install;
    TRY_VOID(check_target_before_install(target, *install, current));
    if (exists_or_link(target)) {
      if (!owned.contains(*install) && !is_dir_link(target)) {
        back_up_unowned(target, *install);
      }
      (void)remove_skill_entry(target);
    }
    TRY_VOID(copy_dir_recursive(folder, target));
    auto hash = compute_skill_content_hash(target, true);

    models::InstalledSkill skill;
    skill.id = "local:" + *install;
    skill.name = name;
    skill.description = meta ? meta->description : std::nullopt;
    skill.directory = *install;
    if (bool* flag = skill.apps.flag(models::app_type_id(current))) {
      *flag = true;
    }
    skill.installed_at = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    skill.content_hash = hash ? std::optional<std::string>(*hash) : std::nullopt;
    skill.updated_at = 0;
    TRY_VOID(register_and_sync_skill(env, skill, current, &result.moved_aside));
    owned.insert(*install);
    TLOG_INFO(kZipInstallLogTarget, "Skill {} installed from ZIP, enabled for {}", skill.name,
              models::app_type_id(current));
    result.installed.push_back(std::move(skill));
  }
  return result;
}

}  // namespace tallowby::services::skills
