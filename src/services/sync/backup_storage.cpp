#include "services/sync/backup_storage.hpp"

#include <mutex>
#include <optional>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/backup.hpp"
#include "database/dao/shape_checks.hpp"
#include "live/engine.hpp"
#include "services/skills/store.hpp"
#include "settings/app_paths.hpp"
#include "tools/codex/history/migrations.hpp"

namespace tallowby::services::sync {

namespace fs = std::filesystem;

namespace {

BackupLocationSpec spec_of(const BackupCategory& c) {
  BackupLocationSpec spec{.dir = c.path, .id = c.id, .deletable = c.deletable};
  if (c.filter != nullptr) {
    spec.select = [filter = c.filter](const fs::path& dir) {
      return matching_backup_files(dir, filter);
    };
  }
  return spec;
}

}  // namespace

std::vector<BackupCategory> backup_categories() {
  const fs::path app = settings::app_config_dir();
  const fs::path app_backups = app / "backups";
  const fs::path home_backups = live::home_app_dir() / "backups";
  namespace dao = database::dao;
  return {
      {"database", app_backups, dao::is_database_backup_file, false},
      {"skills", app / "skill-backups", nullptr, true},
      {"codexHistoryUnify", app_backups / "codex-official-history-unify-v1", nullptr, true},
      {"codexHistoryUnifyRestore", app_backups / "codex-official-history-unify-restore-v1",
       nullptr, true},
      {"codexHistoryProviderMigration", app_backups / "codex-history-provider-migration-v1",
       nullptr, true},
      {"liveFirstWrite", live::live_first_write_dir(live::home_app_dir()), nullptr, true},
      {"hermes", app_backups / "hermes", nullptr, true},
      {"openclaw", app_backups / "openclaw", nullptr, true},
      {"proxyLiveBackup", home_backups / "proxy-live-backup", nullptr, true},
      {"envVars", home_backups, dao::is_env_backup_file, true},
      {"legacyConfigBackups", app_backups, dao::is_legacy_config_backup_file, true},
      {"legacyConfigArchive", app, dao::is_legacy_config_archive_file, true},
      {"legacyDbUpgrade", app, dao::is_legacy_db_upgrade_file, true},
      {"legacyToolSearch", app / "toolsearch-backups", nullptr, true},
  };
}

Result<BackupCategory> backup_category_by_id(std::string_view id) {
  for (auto& c : backup_categories()) {
    if (c.id == id) {
      return std::move(c);
    }
  }
  return fail(AppError::invalid_input(fmt::format("未知的备份类别: {}", id)));
}

std::vector<fs::path> matching_backup_files(const fs::path& folder, BackupNameFilter filter) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code st_ec;
    const auto st = it->symlink_status(st_ec);
    if (st_ec || fs::is_directory(st) || fs::is_symlink(st)) {
      continue;
    }
    if (filter(core::utf8_lossy(it->path().filename().string()))) {
      out.push_back(it->path());
    }
  }
  return out;
}

DirUsage scan_dir_usage(const BackupCategory& category) {
  return services::scan_dir_usage(spec_of(category));
}

std::optional<BackupLocationInfo> backup_category_usage(const database::Database& db,
                                                        const BackupCategory& category) {
  return summarize_backup_location(db, spec_of(category));
}

std::vector<BackupLocationInfo> list_backup_locations_info(const database::Database& db) {
  std::vector<BackupLocationInfo> rows;
  for (const auto& c : backup_categories()) {
    if (auto row = backup_category_usage(db, c)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

Result<fs::path> backup_category_dir(std::string_view id) {
  auto category = TRY(backup_category_by_id(id));
  std::error_code ec;
  if (const auto st = fs::symlink_status(category.path, ec); ec || !fs::exists(st)) {
    return fail(AppError::invalid_input(
        fmt::format("目录不存在: {}", core::utf8_lossy(category.path.string()))));
  }
  return category.path;
}

Result<std::uint64_t> clear_backup_category(std::string_view id, skills::SkillsLock& skills_lock) {
  auto category = TRY(backup_category_by_id(id));
  if (!category.deletable) {
    return fail(AppError::invalid_input(fmt::format("备份类别 {} 不支持整体删除", category.id)));
  }
  // Held to the end: a Codex migration or a skills operation must not write into the folder
  // between the measurement and the deletion.
  std::unique_lock<std::mutex> codex_held;
  std::optional<skills::SkillsLock::WriteGuard> skills_held;
  if (category.id.starts_with("codex")) {
    codex_held = std::unique_lock(tools::codex::history::codex_history_mutex(), std::try_to_lock);
    if (!codex_held.owns_lock()) {
      TLOG_INFO(kBackupStorageLogTarget,
                "Clearing backup category {} waits for the Codex history work in progress",
                category.id);
      codex_held.lock();
    }
  } else if (category.id == "skills") {
    skills_held.emplace(skills_lock);
  }
  const std::uint64_t freed = scan_dir_usage(category).size_bytes;
  if (category.filter != nullptr) {
    for (const auto& file : matching_backup_files(category.path, category.filter)) {
      TRY_VOID(core::fs::remove_file_if_exists(file));
    }
  } else {
    TRY_VOID(core::fs::remove_dir_all_if_exists(category.path));
  }
  TLOG_INFO(kBackupStorageLogTarget, "已删除备份类别 {}（{}），释放 {} 字节", category.id,
            core::utf8_lossy(category.path.string()), freed);
  return freed;
}

BackupStorage make_backup_storage(database::Database db,
                                  std::shared_ptr<skills::SkillsLock> skills_lock) {
  return {
      .list_locations = [db] { return list_backup_locations_info(db); },
      .existing_dir = [](std::string_view id) { return backup_category_dir(id); },
      .clear_location = [skills_lock = std::move(skills_lock)](std::string_view id) {
        return clear_backup_category(id, *skills_lock);
      },
  };
}

}  // namespace tallowby::services::sync
