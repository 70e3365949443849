/*
 * Moves skill folders on disk and brings the database records and the tools' entries in line with
 * them. One entry point gathers folder names and tool flags from a snapshot of old rows, or from a
 * scan of the tools' folders, fills the store and then rewrites the records. The other notes the
 * state of the tools' entries, moves the folders, saves the new location and then repairs the
 * entries. Both hold the write lock from start to finish and fill the destination folders before
 * they touch what points at them.
 */
#include "services/skills/migration.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/skills.hpp"
#include "models/skill_records.hpp"
#include "services/skills/agents_lock.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"

namespace tallowby::services::skills {

using models::AppType;

namespace {

std::int64_t migration_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The old rows, or none (with a warning) when the text is no array of rows.
std::vector<models::LegacySkillMigrationRow> parse_snapshot(const std::string& text) {
  // A snapshot that cannot be read is not fatal: the empty list leaves `had_rows` false, so the
  // caller scans the tools' folders as if no snapshot existed.
  auto rows = models::read_legacy_skill_rows(text);
  if (!rows) {
    TLOG_WARN(kSkillLogTarget, "解析 skills 迁移快照失败，将回退到文件系统扫描: {}",
              rows.error().display());
    return {};
  }
  return std::move(*rows);
}

}  // namespace

// Tool folders are copied into the store, not moved, so the tools keep their own copies here.
// `apps` maps each folder name to its merged tool flags and decides which records get written at
// the end.
Result<std::uint64_t> migrate_skills_to_ssot(const SkillEnv& env) {
  auto guard = env.lock.write();
  const fs::path store = TRY(skills_store_dir());
  const AgentsLockMap lock = read_agents_lock();
  const auto snapshot_text =
      TRY(database::dao::get_setting(env.db, database::dao::kSkillsMigrationSnapshotKey));
  std::vector<models::LegacySkillMigrationRow> rows;
  // Blank text counts as no snapshot. A completed run stores an empty string under this key, so a
  // later run takes the scanning path.
  if (snapshot_text && snapshot_text->find_first_not_of(" \t\r\n") != std::string::npos) {
    rows = parse_snapshot(*snapshot_text);
  }
  // Taken before the rows are checked: even when each row is skipped below, the scan stays limited
  // to the names in `apps`.
  const bool had_rows = !rows.empty();
  std::map<std::string, models::SkillApps> apps;
  for (const models::LegacySkillMigrationRow& row : rows) {
    if (!validate_skill_directory(row.directory)) {
      TLOG_WARN(kSkillLogTarget, "跳过 SSOT 迁移快照中非法的 directory: {}", row.directory);
      continue;
    }
    auto app = models::parse_app_type(row.app_type);
    // Leaving before `apps[...]` is touched matters, because the subscript would create an entry,
    // and so a record, for a folder known only through an unknown tool.
    if (!app) {
      continue;
    }
    // Rows for the same folder merge: two rows for "pdf" with different tools give one entry with
    // two flags set.
    models::SkillApps& flags = apps[row.directory];
    if (bool* flag = flags.flag(models::app_type_id(*app))) {
      *flag = true;
    }
  }

  for (AppType app : models::kAllAppTypes) {
    auto tool_dir = app_skills_dir(app);
    if (!tool_dir) {
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(*tool_dir, ec);
    if (ec) {
      continue;
    }
    // When `increment` fails it turns the iterator into the end iterator, so an unreadable folder
    // ends its own scan without failing the migration.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dec;
      const std::string name = it->path().filename().string();
      // `is_directory` follows links, so a linked skill folder counts too. Hidden names and
      // folders without a regular SKILL.md are not skills.
      if (!fs::is_directory(it->path(), dec) || name.empty() || name.front() == '.' ||
          !fs::is_regular_file(it->path() / "SKILL.md", dec)) {
        continue;
      }
      if (had_rows && !apps.contains(name)) {
        continue;
      }
      // The first tool in `kAllAppTypes` order that has the folder supplies the store copy; later
      // tools with the same name only add their flag. A dangling link also counts as taken and is
      // left alone.
      if (!exists_or_link(store / name)) {
        TRY_VOID(copy_dir_recursive(it->path(), store / name));
      }
      // With a snapshot the flags come from the rows alone. Without one, finding the folder under
      // a tool is what marks it enabled there, so "pdf" under two tools ends with both flags.
      if (!had_rows) {
        if (bool* flag = apps[name].flag(models::app_type_id(app))) {
          *flag = true;
        }
      }
    }
  }

  // The old records go only after the copying is done, so a failed copy returns with them still in
  // place.
  TRY_VOID(database::dao::delete_all_skills(env.db));
  std::vector<std::string> names;
  for (const auto& [name, flags] : apps) {
    names.push_back(name);
  }
  register_lock_repositories(env.db, lock, names);
  std::uint64_t count = 0;
  for (const auto& [name, flags] : apps) {
    const LockIdentity identity = lock_skill_identity(lock, name);
    // A snapshot name with no folder in the store still gets a record: its metadata falls back to
    // defaults and its content hash stays empty.
    auto meta = read_skill_meta_or_default(store / name / "SKILL.md", name);
    models::InstalledSkill record;
    record.id = identity.id;
    record.name = std::move(meta.name);
    record.description = std::move(meta.description);
    record.directory = name;
    record.repo_owner = identity.repo_owner;
    record.repo_name = identity.repo_name;
    record.repo_branch = identity.repo_branch;
    record.readme_url = identity.readme_url;
    record.apps = flags;
    record.installed_at = migration_now_seconds();
    std::error_code ec;
    if (fs::exists(store / name, ec)) {
      auto hash = compute_skill_content_hash(store / name, true);
      record.content_hash = hash ? std::optional<std::string>(*hash) : std::nullopt;
    }
    // A failed save returns before the snapshot is blanked below, so the old rows are still there
    // for another run.
    TRY_VOID(database::dao::save_skill(env.db, record));
    ++count;
  }
  (void)database::dao::set_setting(env.db, database::dao::kSkillsMigrationSnapshotKey, "");
  TLOG_INFO(kSkillLogTarget, "Skills 迁移完成，共 {} 个", count);
  return count;
}

// Trouble with a single skill is collected in `result.errors` and the rest go on; a failed `TRY`
// ends the whole move. The order is fixed: inspect the entries, move the folder, save the setting,
// then refresh and sync.
Result<models::SkillStorageMigrationResult> migrate_skill_store_location(
    const SkillEnv& env, settings::SkillStorageLocation target) {
  auto guard = env.lock.write();
  models::SkillStorageMigrationResult result;
  const bool unified_now = is_unified_skill_storage();
  if ((target == settings::SkillStorageLocation::Unified) == unified_now) {
    return result;
  }
  // Must be read before the setting changes, since this call follows the current location.
  const fs::path old_store = TRY(skills_store_dir());
  const fs::path new_store = target == settings::SkillStorageLocation::Unified
                                 ? unified_skills_dir()
                                 : app_data_skills_dir();
  TRY_VOID(core::fs::create_dir_all_checked(new_store));
  // Checks the tools' folders against the new store before anything moves, so a refusal here
  // leaves the skills where they were.
  for (AppType app : models::kAllAppTypes) {
    if (app == AppType::ClaudeDesktop) {
      continue;
    }
    TRY(app_skills_dir_checked(new_store, app));
  }
  const auto skills = TRY(database::dao::get_all_skills(env.db));
  const fs::path pi_dir = TRY(app_skills_dir(AppType::Pi));
  // When the old store doubles as this tool's own folder, moving a skill out also takes it away
  // from the tool. Such skills go to `sync_back_into_pi` instead of having an entry refreshed.
  const bool old_store_is_pi = same_directory(pi_dir, old_store);

  struct Repoint {
    std::string directory;
    fs::path entry;
    SkillTargetState state;
    AppType app;
  };
  std::vector<Repoint> repoints;
  std::vector<Repoint> pi_repoints;
  std::vector<std::string> sync_back_into_pi;
  static constexpr std::array<AppType, 8> kManaged = {
      AppType::Mcode,   AppType::Agy,       AppType::Kimi,      AppType::Dsh,
      AppType::Copilot, AppType::WorkBuddy, AppType::Codebuddy, AppType::Qoder,
  };
  for (const auto& [id, skill] : skills) {
    const std::string& d = skill.directory;
    // The name is checked before it is joined to either store path. `{:?}` prints it quoted and
    // escaped, as it may hold odd characters.
    if (auto checked = validate_skill_directory(d); !checked) {
      result.errors.push_back(fmt::format("{:?}: {}", d, checked.error().display()));
      continue;
    }
    const fs::path old_copy = old_store / d;
    const fs::path new_copy = new_store / d;
    // Nothing to move, or the new place is already taken. An existing folder there is not
    // overwritten.
    if (!exists_or_link(old_copy) || exists_or_link(new_copy)) {
      ++result.skipped_count;
      continue;
    }
    std::optional<SkillTargetState> pi_state;
    if (!old_store_is_pi) {
      auto s = inspect_skill_target(old_copy, pi_dir / d, d, AppType::Pi);
      if (s && !std::holds_alternative<TargetAbsent>(*s)) {
        pi_state = *s;
      }
    }
    // Has to run before the move, because the entry is judged against `old_copy`, which is gone
    // afterwards. Absent entries and failed inspections are not remembered, so nothing is
    // refreshed for them.
    auto remember = [&](AppType app) -> Status {
      const fs::path tool_dir = TRY(app_skills_dir(app));
      const fs::path entry = tool_dir / d;
      auto s = inspect_skill_target(old_copy, entry, d, app);
      if (s && !std::holds_alternative<TargetAbsent>(*s)) {
        repoints.push_back({d, entry, *s, app});
      }
      return {};
    };
    for (AppType app : kManaged) {
      const bool* flag = skill.apps.flag(models::app_type_id(app));
      if (flag != nullptr && *flag) {
        TRY_VOID(remember(app));
      }
    }
    // Looked at whether or not the record has it enabled, unlike the tools in `kManaged`, which
    // need their flag set.
    TRY_VOID(remember(AppType::Omp));
    if (core::fs::rename_path(old_copy, new_copy)) {
      if (auto copied = copy_dir_recursive(old_copy, new_copy); !copied) {
        result.errors.push_back(fmt::format("{}: {}", d, copied.error().display()));
        continue;
      }
      std::error_code ec;
      fs::remove_all(old_copy, ec);
    }
    ++result.migrated_count;
    if (old_store_is_pi) {
      sync_back_into_pi.push_back(d);
    } else if (pi_state) {
      pi_repoints.push_back({d, pi_dir / d, *pi_state, AppType::Pi});
    }
  }
  // Saved before the syncs, which are given no store path and so depend on the setting to find the
  // new store.
  TRY_VOID(set_skill_storage_location(target));
  for (const Repoint& r : repoints) {
    if (auto st = refresh_managed_target(env, new_store / r.directory, r.entry, r.directory,
                                         r.state, r.app);
        !st) {
      result.errors.push_back(fmt::format("{}: {}", r.directory, st.error().display()));
    }
  }
  for (AppType app : models::kAllAppTypes) {
    auto synced = sync_skills_to_app(env, app);
    if (!synced) {
      result.errors.push_back(
          fmt::format("{}: {}", models::app_type_id(app), synced.error().display()));
      continue;
    }
    for (const auto& f : *synced) {
      result.errors.push_back(
          fmt::format("{}/{}: {}", models::app_type_id(app), f.directory, f.error));
    }
  }
  // Kept apart from `repoints` so that these entries are refreshed after the general sync has run.
  for (const Repoint& r : pi_repoints) {
    if (auto st = refresh_managed_target(env, new_store / r.directory, r.entry, r.directory,
                                         r.state, r.app);
        !st) {
      result.errors.push_back(fmt::format("{}: {}", r.directory, st.error().display()));
    }
  }
  for (const std::string& d : sync_back_into_pi) {
    if (auto st = sync_skill_to_app(env, d, AppType::Pi); !st) {
      result.errors.push_back(fmt::format("{}: {}", d, st.error().display()));
    }
  }
  TLOG_INFO(kSkillLogTarget, "Skill 存储迁移完成: {} 迁移, {} 跳过, {} 错误", result.migrated_count,
            result.skipped_count, result.errors.size());
  return result;
}

}  // namespace tallowby::services::skills
