#pragma once
// The SQL dump of the database: header, schema, rows as multi-row INSERT statements, the
// AUTOINCREMENT counters and the triggers, always built from an in-memory copy so the live
// connection is held only for the copy. Callers: the export-to-file command, the sync upload;
// the guarded import reads the dump back.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

// The first line of every dump; the import refuses text that does not begin with it.
inline constexpr std::string_view kSqlDumpHeader = "-- Tallowby SQLite 导出";

// Tables whose rows and counters the sync export leaves out (their CREATE statements stay).
inline constexpr std::string_view kSyncExcludedTables[] = {
    "proxy_request_logs",  "stream_check_logs", "provider_health",    "proxy_live_backup",
    "usage_daily_rollups", "session_log_sync",  "session_usage_dedup"};

// Limits of one INSERT statement.
inline constexpr std::size_t kMaxRowsPerInsert = 200;
inline constexpr std::size_t kMaxInsertBytes = 1048576;

// "\"name\"" with every double quote doubled.
std::string quote_sql_identifier(std::string_view name);
// X'..' with two upper-case hexadecimal digits per byte.
std::string sql_blob_literal(std::string_view bytes);
// The SQL literal of the current value of column `i` of `row`.
std::string sql_value_literal(const Row& row, int i);
// The literal of a real value ("NULL" for NaN, "9.0e999" for infinity, plain notation otherwise).
std::string sql_real_literal(double d);

// The table's column names in table order ("PRAGMA table_info").
Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table);

// An in-memory copy of the live database (the live connection is held only for the copy).
Result<Connection> memory_snapshot(const Database& db);
// The dump of `conn`; rows and counters of `excluded` tables are left out.
Result<std::string> export_sql_dump(Connection& conn, std::span<const std::string_view> excluded);
Result<std::string> export_sql_all(const Database& db);
Result<std::string> export_sql_for_sync(const Database& db);

// Writes the whole dump to `path` atomically (missing parent folders are created). The file is
// 0600, also when it replaces one with another mode: it carries the user's keys.
Status export_sql_to_file(const Database& db, const std::filesystem::path& path);

}  // namespace tallowby::database
