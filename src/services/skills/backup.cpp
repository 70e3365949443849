/*
 * Keeps copies of skills in a backup folder, each as a subfolder with the files under "skill" and
 * the installed record in "meta.json", and lists, deletes and restores them. A backup's id is its
 * folder name, checked before it becomes a path. Creating one copies the files, writes the
 * metadata and then removes the oldest backups above the limit. Restoring goes the other way under
 * the write lock: it refuses conflicts, copies the files into the store, saves the record and
 * syncs it to the current app, taking the copy back if saving or syncing fails.
 */
#include "services/skills/backup.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/dao/skills.hpp"
#include "models/record.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::skills {

using models::AppType;

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// UTC with a resolution of one second, so two backups of a skill within a second get the same
// stamp; the caller's counter separates them.
std::string utc_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

bool is_whitespace_only(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

AppError invalid_id(std::string_view id) {
  return AppError::message(fmt::format("Invalid backup id: {}", id));
}

// Orders the backup folders by modification time and deletes from the oldest until the limit is
// met. Problems are only logged, since the new backup is already complete by then.
void prune_backups(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    TLOG_WARN(kBackupLogTarget, "清理旧 Skill 备份失败: {}",
              AppError::io(path_text(root), ec).display());
    return;
  }
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // The status is taken without following links, so a link to a folder neither counts as a
    // backup nor gets removed.
    const auto st = it->symlink_status(sec);
    if (sec || !fs::is_directory(st)) {
      continue;
    }
    const auto mtime = fs::last_write_time(it->path(), sec);
    if (sec) {
      continue;
    }
    folders.push_back({it->path(), mtime});
  }
  if (folders.size() <= kSkillBackupRetain) {
    return;
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  // With two folders above the limit, the entries 0 and 1 are deleted, the oldest after the sort.
  const std::size_t excess = folders.size() - kSkillBackupRetain;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rec;
    fs::remove_all(folders[i].path, rec);
    if (rec) {
      TLOG_WARN(kBackupLogTarget, "清理旧 Skill 备份失败: {}",
                AppError::io(path_text(folders[i].path), rec).display());
      return;
    }
  }
}

}  // namespace

Result<fs::path> skill_backups_dir() {
  fs::path root = settings::app_config_dir() / "skill-backups";
  TRY_VOID(core::fs::create_dir_all_checked(root));
  return root;
}

// Makes a skill's directory usable as part of a folder name and thus of a backup id: "my skill/é"
// becomes "my-skill--", and trimming the outer dashes leaves "my-skill". If nothing but dashes
// remains, the name is "skill".
std::string backup_folder_name_part(std::string_view directory) {
  std::string out;
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(directory[i]);
    if (c >= 0x80) {
      // One '-' per character: skip the continuation bytes of the sequence.
      out.push_back('-');
      while (i + 1 < directory.size() &&
             (static_cast<unsigned char>(directory[i + 1]) & 0xC0) == 0x80) {
        ++i;
      }
      continue;
    }
    const bool ok = std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
    out.push_back(ok ? static_cast<char>(c) : '-');
  }
  const auto b = out.find_first_not_of('-');
  if (b == std::string::npos) {
    return "skill";
  }
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

// Accepts names of a single folder directly under the backup root and refuses "..", both kinds of
// slash and blank ids, the empty one included. Deletion and restore rely on this, as they use the
// resulting path without checking its location again.
Result<fs::path> skill_backup_dir_for_id(std::string_view id) {
  if (id.find("..") != std::string_view::npos) {
    return fail(invalid_id(id));
  }
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return fail(invalid_id(id));
  }
  if (is_whitespace_only(id)) {
    return fail(invalid_id(id));
  }
  // "." (or any name made of dots and blanks) would name the backup root itself: deleting it
  // would delete every backup.
  if (id.find_first_not_of(". \t\r\n\v\f") == std::string_view::npos) {
    return fail(invalid_id(id));
  }
  const fs::path root = TRY(skill_backups_dir());
  return root / std::string(id);
}

Result<models::SkillBackupMetadata> read_skill_backup_metadata(const fs::path& backup_dir) {
  const fs::path file = backup_dir / "meta.json";
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return fail(
        AppError::io_context(fmt::format("failed to read {}", path_text(file)), bytes.error()));
  }
  auto meta = models::from_text<models::SkillBackupMetadata>(*bytes);
  if (!meta) {
    return fail(AppError::message(fmt::format("failed to parse {}", path_text(file))));
  }
  return std::move(*meta);
}

// Copies `source` into a new folder under the backup root and returns that folder. Once the
// copying has begun, a failed step removes the new folder before the error is returned.
Result<fs::path> create_skill_backup_from(const models::InstalledSkill& skill,
                                          const fs::path& source) {
  const fs::path root = TRY(skill_backups_dir());
  const std::string base = utc_stamp() + "_" + backup_folder_name_part(skill.directory);
  fs::path dir = root / base;
  // Tries the plain name, then "_1", "_2" and so on; the test also sees links, so an existing
  // entry of either kind is left alone.
  for (int counter = 1; exists_or_link(dir); ++counter) {
    dir = root / fmt::format("{}_{}", base, counter);
  }
  auto drop = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  std::error_code kind_ec;
  const bool single_file = !fs::is_directory(source, kind_ec) && fs::exists(source, kind_ec);
  if (single_file) {
    // A file where a skill folder goes: kept as the one file of the backup's folder.
    if (auto made = core::fs::create_dir_all_checked(dir / "skill"); !made) {
      drop();
      return fail(std::move(made.error()));
    }
    if (auto copied = core::fs::copy_file_checked(source, dir / "skill" / source.filename());
        !copied) {
      drop();
      return fail(std::move(copied.error()));
    }
  } else if (auto copied = copy_dir_recursive(source, dir / "skill"); !copied) {
    drop();
    return fail(std::move(copied.error()));
  }
  models::SkillBackupMetadata meta{skill, now_seconds(), path_text(source)};
  const std::string text = json::dump_pretty(models::to_value(meta));
  // Written last: a folder cut off during the copy has no metadata, and the listing skips it
  // instead of offering it for restore.
  if (auto written = core::fs::write_file_atomic(dir / "meta.json", text, {}); !written) {
    drop();
    return fail(AppError::message(fmt::format("failed to write {}", path_text(dir / "meta.json"))));
  }
  // Runs after the new backup is finished, so that one counts towards the limit and an attempt
  // that failed costs no older backup.
  prune_backups(root);
  TLOG_INFO(kBackupLogTarget, "Skill {} 已在卸载前备份到 {}", skill.name, path_text(dir));
  return dir;
}

// Backs up a folder without an installed record by building one: a "local:" id, with name and
// description from its SKILL.md or the defaults.
Result<fs::path> back_up_foreign_entry(const fs::path& entry, std::string_view directory) {
  const std::string dir(directory);
  const auto meta = read_skill_meta_or_default(entry / "SKILL.md", dir);
  models::InstalledSkill record;
  record.id = "local:" + dir;
  record.name = meta.name;
  record.description = meta.description;
  record.directory = dir;
  return create_skill_backup_from(record, entry);
}

// Takes the first usable copy, the store's before those in the tools' folders. Finding none is a
// success with an empty result, so the caller can go on without a backup.
Result<std::optional<fs::path>> create_skill_backup(const models::InstalledSkill& skill,
                                                    const std::vector<fs::path>& leave_out) {
  const std::string dir = TRY(validate_skill_directory(skill.directory));
  const fs::path store = TRY(skills_store_dir());
  auto usable = [&](const fs::path& candidate) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) {
      return false;
    }
    // A candidate that overlaps one of the paths to leave out is not used as a source, even though
    // it exists.
    return std::none_of(leave_out.begin(), leave_out.end(),
                        [&](const fs::path& p) { return paths_overlap(candidate, p); });
  };
  std::optional<fs::path> source;
  if (usable(store / dir)) {
    source = store / dir;
  }
  for (AppType app : models::kAllAppTypes) {
    if (source) {
      break;
    }
    // For guarded tools other than Pi and Omp, the folder is looked at only if the skill's record
    // has that app switched on.
    if (is_guarded_tool(app) && app != AppType::Pi && app != AppType::Omp) {
      const bool* flag = skill.apps.flag(models::app_type_id(app));
      if (flag == nullptr || !*flag) {
        continue;
      }
    }
    auto tool_dir = app_skills_dir(app);
    if (tool_dir && usable(*tool_dir / dir)) {
      source = *tool_dir / dir;
    }
  }
  if (!source) {
    TLOG_WARN(kBackupLogTarget, "Skill {} 卸载前未找到可备份的目录，将跳过备份", dir);
    return std::optional<fs::path>{};
  }
  return std::optional<fs::path>{TRY(create_skill_backup_from(skill, *source))};
}

Result<std::vector<models::SkillBackupEntry>> list_skill_backups() {
  const fs::path root = TRY(skill_backups_dir());
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    return fail(AppError::io(path_text(root), ec));
  }
  std::vector<models::SkillBackupEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      TLOG_WARN(kBackupLogTarget, "读取 Skill 备份目录项失败: {}", os_error_text(ec));
      break;
    }
    std::error_code sec;
    if (!fs::is_directory(it->path(), sec)) {
      continue;
    }
    // A folder whose metadata cannot be read is logged and left out, so one damaged backup does
    // not hide the others.
    auto meta = read_skill_backup_metadata(it->path());
    if (!meta) {
      TLOG_WARN(kBackupLogTarget, "解析 Skill 备份失败 {}: {}", path_text(it->path()),
                meta.error().display());
      continue;
    }
    out.push_back({it->path().filename().string(), path_text(it->path()), meta->backup_created_at,
                   std::move(meta->skill)});
  }
  // Newest first by the time in the metadata, unlike the pruning, which goes by the folder's
  // modification time.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return out;
}

Status remove_skill_backup(std::string_view id) {
  const fs::path dir = TRY(skill_backup_dir_for_id(id));
  std::error_code ec;
  // Looks at the entry itself and not at what a link points to, so the check below can refuse
  // links.
  const auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) {
    return fail(
        AppError::io_context(fmt::format("failed to access {}", path_text(dir)),
                             ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (!fs::is_directory(st) || fs::is_symlink(st)) {
    return fail(
        AppError::message(fmt::format("Skill backup is not a directory: {}", path_text(dir))));
  }
  fs::remove_all(dir, ec);
  if (ec) {
    return fail(AppError::io_context(fmt::format("failed to delete {}", path_text(dir)), ec));
  }
  TLOG_INFO(kBackupLogTarget, "Skill 备份已删除: {}", path_text(dir));
  return {};
}

Result<models::InstalledSkill> restore_skill_from_backup(
    const SkillEnv& env, std::string_view id, AppType current,
    std::vector<models::SkillMovedAside>* moved_aside) {
  // Held to the end, so the conflict checks, the copy and the database row belong to one step for
  // others that take this lock.
  auto guard = env.lock.write();
  const fs::path backup = TRY(skill_backup_dir_for_id(id));
  models::SkillBackupMetadata meta = TRY(read_skill_backup_metadata(backup));
  std::error_code ec;
  if (!fs::exists(backup / "skill" / "SKILL.md", ec)) {
    return fail(AppError::message(
        fmt::format("Skill backup is invalid or missing SKILL.md: {}", path_text(backup))));
  }
  const auto installed = TRY(database::dao::get_all_skills(env.db));
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return s;
  };
  for (const auto& [sid, skill] : installed) {
    // Directories are compared without ASCII case, because "Foo" and "foo" are one folder on a
    // file system that ignores case.
    if (skill.id == meta.skill.id || lower(skill.directory) == lower(meta.skill.directory)) {
      return fail(AppError::message(
          fmt::format("Skill already exists, please uninstall the current one first: {}",
                      meta.skill.directory)));
    }
  }
  const std::string dir = TRY(validate_skill_directory(meta.skill.directory));
  const fs::path store = TRY(skills_store_dir());
  const fs::path target = store / dir;
  // Catches a folder that no database record knows. It also makes the later cleanup permissible:
  // the target it deletes was created by this restore.
  if (exists_or_link(target)) {
    return fail(
        AppError::message(fmt::format("Restore target already exists: {}", path_text(target))));
  }
  models::InstalledSkill record = meta.skill;
  record.installed_at = now_seconds();
  record.updated_at = 0;
  // The old app switches are dropped; the restored skill is on for the current app alone, or for
  // none when the record has no flag for it, and then the sync is left out.
  record.apps = {};
  bool any = false;
  if (bool* flag = record.apps.flag(models::app_type_id(current))) {
    *flag = true;
    any = true;
  }
  TRY_VOID(copy_dir_recursive(backup / "skill", target));
  // A hash that cannot be computed is stored as absent and does not stop the restore.
  auto hash = compute_skill_content_hash(target, true);
  record.content_hash = hash ? std::optional<std::string>(*hash) : std::nullopt;
  auto drop_target = [&] {
    std::error_code rec;
    fs::remove_all(target, rec);
  };
  if (auto saved = database::dao::save_skill(env.db, record); !saved) {
    drop_target();
    return fail(std::move(saved.error()));
  }
  if (any) {
    // The row is already saved here, so a failed sync takes back the row and then the copied
    // folder.
    if (auto synced = sync_skill_to_app(env, dir, current, moved_aside); !synced) {
      (void)database::dao::delete_skill_row(env.db, record.id);
      drop_target();
      return fail(std::move(synced.error()));
    }
  }
  TLOG_INFO(kBackupLogTarget, "Skill {} 已从备份恢复到 {}", record.name, path_text(target));
  return record;
}

}  // namespace tallowby::services::skills
