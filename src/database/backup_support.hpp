#pragma once
// Small routines shared across the database module (schema, migrations, backup, export, import,
// usage queries and the data access): SQLite errors turned into `AppError::Database` with a fixed
// prefix, the single-row reader, ASCII lowering, local time text, and the order in which old
// backups are considered for deletion.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/unicode.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

// The bare SQLite text of an error from the SQLite layer (its `text`); the display text of any
// other error.
std::string sqlite_error_text(const AppError& e);

// `AppError::database(prefix + sqlite_error_text(e))`. Prefixes end where the error text goes,
// e.g. "关闭数据库安全备份失败: ".
AppError db_error_with_prefix(std::string_view prefix, const AppError& e);

// Passes a value on; an error becomes `db_error_with_prefix(prefix, error)`.
template <class T>
Result<T> with_db_prefix(Result<T> r, std::string_view prefix) {
  if (!r) {
    return fail(db_error_with_prefix(prefix, r.error()));
  }
  return r;
}

// Runs a statement that answers one row: binds `params` (a statement expecting another number
// of parameters is refused by the SQLite layer before stepping), steps once and reads the row
// with `reader`. No row is the SQLite layer's no-rows error.
template <class F>
auto read_single_row(Connection& conn, std::string_view sql, Params params, F&& reader)
    -> Result<typename std::invoke_result_t<F, const Row&>::value_type> {
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY_VOID(stmt->bind_all(params));
  const bool has = TRY(stmt->step());
  if (!has) {
    return fail(AppError::database(std::string(Connection::kNoRowsText)));
  }
  return reader(stmt->row());
}
// The first column of a single row as a 64-bit integer.
Result<std::int64_t> read_single_i64(Connection& conn, std::string_view sql, Params params = {});

using core::ascii_iequals;
using core::ascii_lower;

// The current local time in strftime `format` (at most 63 bytes of output).
std::string local_time_text(const char* format);

// One backup file as retention sees it.
struct BackupFileInfo {
  std::filesystem::path path;
  std::optional<std::filesystem::file_time_type> modified;  // none when unreadable
  std::uint64_t size = 0;
};
// Oldest first; files without a time before all others; equal times keep the listing order.
void sort_for_retention(std::vector<BackupFileInfo>& files);

}  // namespace tallowby::database
