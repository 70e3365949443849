#pragma once
// Loading an SQL dump back: the text runs in a staging database under an authorizer and a time
// limit, is checked and migrated, a safety backup of the live data is taken, and the staging
// content is copied over the live database. Callers: the import-from-file command and the sync
// download (which keeps the receiving device's own tables).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

inline constexpr std::uint64_t kMaxSqlImportBytes = 536870912;  // 512 MiB
inline constexpr int kImportProgressSteps = 10000;

// Tables whose rows and counters the sync import takes from the live database.
inline constexpr std::string_view kSyncKeptTables[] = {"proxy_request_logs", "stream_check_logs",
                                                       "proxy_live_backup",  "usage_daily_rollups",
                                                       "session_log_sync",   "session_usage_dedup"};

// Over `limit`: Localized "backup.sql.too_large" naming the limit in whole MiB.
Status check_sql_backup_size(std::uint64_t size, std::uint64_t limit);
// The file's text: too large as above, InvalidInput "SQL 文件不是有效的 UTF-8 编码 ({}): {}" for
// bytes that are not UTF-8, Io when it cannot be read.
Result<std::string> read_sql_file(const std::filesystem::path& path, std::uint64_t limit);

// The authorizer of the staging connection: refuses triggers, views, ATTACH/DETACH, virtual
// tables, pragmas other than foreign_keys and user_version, extension loading and any action
// code SQLite does not document.
int sql_import_authorizer(int action, const char* arg1, const char* arg2, const char* db_name,
                          const char* inner);

// Replaces the rows and AUTOINCREMENT counters of `tables` in `dst` with those of `src`, in one
// transaction on `dst`. Tables missing on either side are skipped.
Status copy_tables_with_sequences(Connection& src, Connection& dst,
                                  std::span<const std::string_view> tables);

// The import runs the handle's `import_cleanup` hook on the staged content before it replaces
// the live data.

struct SqlImportOptions {
  // How long the statements of the text may run.
  std::chrono::milliseconds time_limit{30000};
};

// Imports a dump; answers the safety backup's file name ("" when none was taken).
Result<std::string> import_sql_backup(const Database& db, std::string_view text,
                                      std::span<const std::string_view> kept_tables,
                                      const SqlImportOptions& options = {});
Result<std::string> import_sql_file(const Database& db, const std::filesystem::path& path);

}  // namespace tallowby::database
