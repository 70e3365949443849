#pragma once
// The program's backup folders as fourteen fixed categories (database backups, skill backups,
// the Codex history migrations' backups, first-write copies, Hermes and OpenClaw backups, the
// proxy's saved live files, environment-variable backups and older versions' leftovers):
// finding one by id, measuring, revealing and clearing it. `make_backup_storage` puts these
// operations into the application context's `BackupStorage` record, which the backup-location
// commands call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "services/backup_locations.hpp"

namespace tallowby::services::skills {
class SkillsLock;
}

namespace tallowby::services::sync {

inline constexpr std::string_view kBackupStorageLogTarget =
    "tallowby_lib::services::backup_storage";

// A test on a file name (the name as text, invalid characters replaced; bytes compared exactly).
using BackupNameFilter = bool (*)(std::string_view name);

struct BackupCategory {
  std::string id;
  std::filesystem::path path;
  // Set: the category is only the matching files directly in `path` (a shared folder).
  BackupNameFilter filter = nullptr;
  bool deletable = false;
};

// The fourteen categories in listing order, their folders resolved now (so they follow a change
// of the application-folder override).
std::vector<BackupCategory> backup_categories();
// InvalidInput "未知的备份类别: {}" for an id no category has.
Result<BackupCategory> backup_category_by_id(std::string_view id);
// The files directly in `folder` whose names pass `filter`, in listing order; folders, links and
// unreadable entries are skipped, an unlistable folder gives none.
std::vector<std::filesystem::path> matching_backup_files(const std::filesystem::path& folder,
                                                         BackupNameFilter filter);
// Items, bytes and newest time of the category (its matching files, or its folder's entries).
DirUsage scan_dir_usage(const BackupCategory& category);
// The category's row: "database" always, measured from the database backup list; any other
// category only when it holds an item.
std::optional<BackupLocationInfo> backup_category_usage(const database::Database& db,
                                                        const BackupCategory& category);
// The rows of every category in listing order (empty categories but "database" left out).
std::vector<BackupLocationInfo> list_backup_locations_info(const database::Database& db);
// The category's folder when it exists; else InvalidInput "目录不存在: {}" (the folder).
Result<std::filesystem::path> backup_category_dir(std::string_view id);
// Deletes the category's contents and answers the bytes freed. Refuses "database" (InvalidInput
// "备份类别 {} 不支持整体删除"). The Codex categories hold the Codex history lock, "skills"
// `skills_lock` for writing, while they measure and delete. A filtered category's files go one
// by one (the first failure stops, Io naming the file); otherwise the folder goes whole (Io
// naming it); a missing folder frees 0 bytes.
Result<std::uint64_t> clear_backup_category(std::string_view id, skills::SkillsLock& skills_lock);

// What the backup-location commands call; the application context holds one.
struct BackupStorage {
  // Every category's row as `list_backup_locations_info` gives it.
  std::function<std::vector<BackupLocationInfo>()> list_locations;
  // `backup_category_dir`.
  std::function<Result<std::filesystem::path>(std::string_view id)> existing_dir;
  // `clear_backup_category`.
  std::function<Result<std::uint64_t>(std::string_view id)> clear_location;
};

// The record over the program's folders, the database's backup list and the skills lock.
BackupStorage make_backup_storage(database::Database db,
                                  std::shared_ptr<skills::SkillsLock> skills_lock);

}  // namespace tallowby::services::sync
