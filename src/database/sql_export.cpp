#include "database/sql_export.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "database/backup.hpp"
#include "database/backup_support.hpp"
#include "database/usage_aggregates.hpp"

namespace tallowby::database {

namespace {

// Compares exactly, case included, so an excluded name must be spelled as `sqlite_master` stores
// it.
bool is_excluded(std::span<const std::string_view> excluded, std::string_view table) {
  return std::find(excluded.begin(), excluded.end(), table) != excluded.end();
}

// Serves both the INSERT prefix and the SELECT in `append_table_rows`, which keeps values and
// column names in the same positions.
std::string quoted_column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quote_sql_identifier(columns[i]);
  }
  return out;
}

// SQLite creates `sqlite_sequence` with the first AUTOINCREMENT table. Without this test, reading
// the counters of a database that has none would fail.
Result<bool> sqlite_sequence_exists(Connection& conn) {
  const std::int64_t n = TRY(read_single_i64(
      conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'"));
  return n > 0;
}

// Writes the rows of one table as INSERT statements of at most 200 rows and 1 MiB each.
Status append_table_rows(Connection& conn, const std::string& table, std::string& out) {
  const std::vector<std::string> columns = TRY(table_columns(conn, table));
  if (columns.empty()) {
    return {};
  }
  const std::string column_list = quoted_column_list(columns);
  const std::string prefix =
      fmt::format("INSERT INTO {} ({}) VALUES ", quote_sql_identifier(table), column_list);
  auto stmt =
      TRY(conn.prepare(fmt::format("SELECT {} FROM {}", column_list, quote_sql_identifier(table))));

  std::size_t start = 0;  // offset in `out` of the open statement
  std::size_t rows = 0;   // rows in the open statement; 0 when none is open
  std::string tuple;
  TRY_VOID(stmt.for_each([&](const Row& row) {
    tuple.assign("(");
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) {
        tuple += ", ";
      }
      tuple += sql_value_literal(row, i);
    }
    tuple += ")";
    // The 1 is the joining comma, the 2 the closing ";\n". With 1048000 bytes open and a tuple of
    // 600, the sum is 1048603, over 1048576, so the statement is closed first. The test needs an
    // open statement: a row too large by itself still goes out, alone.
    if (rows > 0 && (out.size() - start) + 1 + tuple.size() + 2 > kMaxInsertBytes) {
      out += ";\n";
      rows = 0;
    }
    if (rows == 0) {
      // Taken before the prefix is appended, so the prefix counts towards the byte limit.
      start = out.size();
      out += prefix;
    } else {
      out += ",";
    }
    out += tuple;
    ++rows;
    // 450 short rows become statements of 200, 200 and 50 rows; the last is closed after the loop.
    if (rows == kMaxRowsPerInsert) {
      out += ";\n";
      rows = 0;
    }
  }));
  if (rows > 0) {
    out += ";\n";
  }
  return {};
}

Status append_sequence_statements(Connection& conn, std::span<const std::string_view> excluded,
                                  std::string& out) {
  if (!TRY(sqlite_sequence_exists(conn))) {
    return {};
  }
  auto stmt = with_db_prefix(conn.prepare("SELECT name, seq FROM sqlite_sequence ORDER BY name"),
                             "查询 AUTOINCREMENT 序列失败: ");
  if (!stmt) {
    return fail(stmt.error());
  }
  std::vector<std::string> tuples;
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      return fail(db_error_with_prefix("读取 AUTOINCREMENT 序列失败: ", more.error()));
    }
    if (!*more) {
      break;
    }
    const Row row = stmt->row();
    auto name = row.get_text(0);
    if (!name) {
      return fail(db_error_with_prefix("解析 AUTOINCREMENT 表名失败: ", name.error()));
    }
    // A left-out table must not pass on its counter either, or the receiver would continue
    // numbering from rows it did not get.
    if (is_excluded(excluded, *name)) {
      continue;
    }
    tuples.push_back(fmt::format("({}, {})", sql_value_literal(row, 0), sql_value_literal(row, 1)));
  }
  // Running the INSERTs above this point in the script already fills `sqlite_sequence`, and that
  // table has no unique key. Without the DELETE a name would end up with two counters.
  out += "DELETE FROM sqlite_sequence;\n";
  if (!tuples.empty()) {
    out += "INSERT INTO sqlite_sequence (name, seq) VALUES ";
    out += fmt::format("{}", fmt::join(tuples, ","));
    out += ";\n";
  }
  return {};
}

}  // namespace

// Doubling keeps a quote inside the name from ending it: a"b becomes "a""b".
std::string quote_sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

// The reserve covers two digits per byte plus X and two quotes; bytes 0A FF give X'0AFF'. Looping
// as `unsigned char` keeps bytes from 0x80 up from turning into negative indexes.
std::string sql_blob_literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2 + 3);
  out += "X'";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out += "'";
  return out;
}

std::string sql_real_literal(double d) {
  if (std::isnan(d)) {
    return "NULL";
  }
  if (std::isinf(d)) {
    // SQL has no word for infinity; this number is too large for a double and overflows to
    // infinity when parsed.
    return d > 0 ? "9.0e999" : "-9.0e999";
  }
  if (d == 0.0 && std::signbit(d)) {
    return "-0.0";
  }
  // Shortest round-trip digits in plain notation (the longest, 5e-324, needs 327 characters).
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  std::string out(buf.data(), res.ptr);
  // Without a fraction the text would be read back as an integer: 3.0 prints as "3" and becomes
  // "3.0".
  if (out.find_first_of(".eE") == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string sql_value_literal(const Row& row, int i) {
  switch (row.type(i)) {
    case StorageClass::Null:
      return "NULL";
    case StorageClass::Integer:
      return fmt::format("{}", row.int64(i));
    case StorageClass::Real:
      return sql_real_literal(row.real(i));
    case StorageClass::Text: {
      const std::string_view text = row.text(i);
      // A NUL would cut the statement short when it is parsed, and invalid UTF-8 would make
      // `read_sql_file` refuse the whole file. Hexadecimal digits carry both unchanged, and the
      // CAST restores the text class.
      if (text.find('\0') != std::string_view::npos || !core::is_valid_utf8(text)) {
        return "CAST(" + sql_blob_literal(text) + " AS TEXT)";
      }
      std::string out = "'";
      for (char c : text) {
        if (c == '\'') {
          out += '\'';
        }
        out += c;
      }
      out += "'";
      return out;
    }
    case StorageClass::Blob: {
      // `v` owns the bytes that `blob` refers to, so it has to live until the literal is built.
      const SqlValue v = row.value(i);
      const auto& blob = std::get<SqlValue::Blob>(v.variant());
      return sql_blob_literal(
          std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    }
  }
  return "NULL";
}

// Field 1 of a `table_info` row is the column name. A missing table yields no rows, hence an empty
// list and not an error.
Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table) {
  auto stmt = TRY(conn.prepare(fmt::format("PRAGMA table_info({})", quote_sql_identifier(table))));
  std::vector<std::string> out;
  TRY_VOID(stmt.for_each([&](const Row& r) -> Status {
    out.push_back(TRY(r.get_text(1)));
    return {};
  }));
  return out;
}

Result<Connection> memory_snapshot(const Database& db) {
  auto guard = TRY(db.lock_conn());
  Connection mem = TRY(Connection::open_in_memory());
  TRY_VOID(run_backup_copy(*guard, mem, "创建内存数据库快照"));
  return mem;
}

Result<std::string> export_sql_dump(Connection& conn, std::span<const std::string_view> excluded) {
  const std::int64_t user_version = read_single_i64(conn, "PRAGMA user_version;").value_or(0);
  std::string out = fmt::format("{}\n-- 生成时间: {}\n-- user_version: {}\n", kSqlDumpHeader,
                                local_time_text("%Y-%m-%d %H:%M:%S"), user_version);
  out += "PRAGMA foreign_keys=OFF;\n";
  out += fmt::format("PRAGMA user_version={};\n", user_version);
  out += "BEGIN TRANSACTION;\n";

  std::vector<std::string> tables;
  std::vector<std::string> triggers;
  {
    // Tables sort first because indexes need them to exist. `sql NOT NULL` drops the automatic
    // indexes, which SQLite makes again from the table definition.
    auto stmt =
        TRY(conn.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master "
                         "WHERE sql NOT NULL AND type IN ('table','index','trigger','view') "
                         "ORDER BY type='table' DESC, name"));
    TRY_VOID(stmt.for_each([&](const Row& r) -> Status {
      const std::string type = TRY(r.get_text(0));
      std::string name = TRY(r.get_text(1));
      std::string sql = TRY(r.get_text(3));
      // Derived usage tables are rebuilt from the request log wherever the dump lands.
      if (name.starts_with("sqlite_") || is_usage_aggregate_table(TRY(r.get_text(2)))) {
        return {};
      }
      // Held back until the rows are in, otherwise the INSERTs of the dump would fire them.
      if (type == "trigger") {
        triggers.push_back(std::move(sql));
        return {};
      }
      out += sql;
      out += ";\n";
      if (type == "table") {
        tables.push_back(std::move(name));
      }
      return {};
    }));
  }
  for (const std::string& table : tables) {
    if (!is_excluded(excluded, table)) {
      TRY_VOID(append_table_rows(conn, table, out));
    }
  }
  TRY_VOID(append_sequence_statements(conn, excluded, out));
  for (const std::string& trigger : triggers) {
    out += trigger;
    out += ";\n";
  }
  // A dump cut off between statements lacks this COMMIT, which is how the import recognises it.
  out += "COMMIT;\nPRAGMA foreign_keys=ON;\n";
  return out;
}

Result<std::string> export_sql_all(const Database& db) {
  Connection snapshot = TRY(memory_snapshot(db));
  return export_sql_dump(snapshot, {});
}

Result<std::string> export_sql_for_sync(const Database& db) {
  Connection snapshot = TRY(memory_snapshot(db));
  return export_sql_dump(snapshot, kSyncExcludedTables);
}

Status export_sql_to_file(const Database& db, const std::filesystem::path& path) {
  const std::string text = TRY(export_sql_all(db));
  // A bare file name such as "dump.sql" has no parent to create.
  if (path.has_parent_path()) {
    TRY_VOID(core::fs::create_dir_all_checked(path.parent_path()));
  }
  // The dump carries every provider's keys: 0600 whatever mode a replaced file had.
  return core::fs::write_file_atomic(path, text, {.file_mode = 0600});
}

}  // namespace tallowby::database
