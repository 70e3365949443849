#pragma once
// Backups of the database file: the online copy into the `backups` folder beside it (with the
// integrity check and the retention rule), listing, renaming and deleting backups, and the
// restore that copies a backup's content over the live database through the open connection.
// Callers: the backup commands, start-up (pre-migration backups), the periodic maintenance and
// the SQL import.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

inline constexpr std::string_view kBackupLogTarget = "tallowby_lib::database::backup";
inline constexpr std::string_view kBackupsFolderName = "backups";
inline constexpr std::string_view kBackupTempPrefix = ".tallowby-backup-";

// The backup settings of the device-local settings record, read afresh by every operation.
struct BackupSettings {
  std::optional<std::uint32_t> interval_hours{};  // `backupIntervalHours`
  std::optional<std::uint32_t> retain_count{};    // `backupRetainCount`
  std::optional<std::uint32_t> max_total_mb{};    // `backupMaxTotalMb`
};
// The three members as the settings store holds them now.
BackupSettings read_backup_settings();
// 10 when absent, 0 read as 1.
std::uint32_t backup_retain_count(const BackupSettings& s);
// In bytes; none when absent or 0.
std::optional<std::uint64_t> backup_max_total_bytes(const BackupSettings& s);
// Hours between automatic backups: 24 when absent; 0 turns them off.
std::uint32_t backup_interval_hours(const BackupSettings& s);

// The database file of the handle (tallowby.db in the application directory for an in-memory
// handle, which has none of its own), and the `backups` folder beside it.
std::filesystem::path database_file_of(const Database& db);
std::filesystem::path backups_dir(const Database& db);

// Whether the file name's extension is exactly "db" (case-sensitive).
bool is_db_file(const std::filesystem::path& path);
// One plain component ending in ".db", longer than ".db", without "..", '/', '\\', ':' or NUL;
// else InvalidInput "Invalid backup filename".
Status validate_backup_file_name(std::string_view name);

// "PRAGMA quick_check;" must answer exactly one row reading "ok" (any case); otherwise
// Localized "backup.db.integrity_failed" with the rows joined by "; ".
Status check_db_integrity(Connection& conn);
// Online copy of `src`'s main database into `dst`'s, all pages in one step.
Status run_backup_copy(Connection& src, Connection& dst, std::string_view label);

// Deletes `path`, then its "-journal", "-wal" and "-shm" files (failures of those only logged).
Status remove_backup_with_side_files(const std::filesystem::path& path);
// Deletes the oldest backups of `dir` until the count and size limits hold; never the newest one
// nor a protected path. Failures are logged. The caller holds the file-operation lock.
void apply_backup_retention(const std::filesystem::path& dir,
                            std::span<const std::filesystem::path> protected_paths);

// The backup writer: copies the locked live connection into a new file in `backups` (0600, in
// a 0700 folder), checks it, moves it into place and applies retention. None when the database
// file does not exist. The caller holds the file-operation lock where needed.
Result<std::optional<std::filesystem::path>> create_backup_with_conn(
    const Database& db, Connection& live, std::span<const std::filesystem::path> protected_paths);
// Takes the connection and writes a backup (no protected paths).
Result<std::optional<std::filesystem::path>> backup_now(const Database& db);
// The same under the process-wide file-operation lock (taken first, then the connection).
Result<std::optional<std::filesystem::path>> create_backup(const Database& db);

struct DbBackupEntry {
  std::string filename;  // non-UTF-8 parts replaced by U+FFFD
  std::uint64_t size_bytes = 0;
  std::string created_at;  // RFC 3339 in UTC, "+00:00"; empty when not representable
  // {"filename", "sizeBytes", "createdAt"} in that order.
  json::Value to_json() const;
};
// Newest first (by "createdAt" text).
Result<std::vector<DbBackupEntry>> list_db_backups(const Database& db);
Status delete_db_backup(const Database& db, std::string_view file_name);
// Answers the new file name.
Result<std::string> rename_db_backup(const Database& db, std::string_view old_file_name,
                                     std::string_view new_name);

// The tables a restored backup or an imported dump must contain.
inline constexpr std::string_view kRequiredTables[] = {
    "providers", "provider_endpoints", "mcp_servers", "prompts",
    "skills",    "skill_repos",        "settings"};
// Required tables present, no triggers or views.
Status check_imported_schema(Connection& conn);
// After the schema has been brought up to date: every column of the current schema's tables is
// present (Localized "backup.sql.missing_columns" naming "table.column" otherwise).
Status check_required_columns(Connection& conn);

// Copies the staging content over the live connection (held by the caller), then invalidates
// the caches, clears the cached request-log count and reapplies the connection settings.
Status replace_database_content(const Database& db, Connection& staging, Connection& live,
                                std::string_view label);

// What a restore did with the data it replaced: at most one of the two is set.
struct RestoreOutcome {
  std::string safety_backup;          // the safety backup's file name
  std::filesystem::path set_aside;    // where the damaged live file was kept instead
};

// Restores a backup from `backups`. A sound live file gets a safety backup first (none when
// the database file does not exist). A damaged live file gets none (it would fail its check,
// and its connection refuses writes): it is kept as "tallowby.db.corrupt-<local time>" beside
// the database, and the backup's content goes into it through a new connection that the handle
// keeps.
Result<RestoreOutcome> restore_backup(const Database& db, std::string_view file_name);

// A file in the system temporary folder that is deleted (with its side files) when dropped.
class StagingFile {
 public:
  // IoContext `context` when the file cannot be made.
  static Result<StagingFile> create(std::string_view context);
  StagingFile(StagingFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tallowby::database
