/*
 * Provides the checks and wrappers that schema changes are built from. Table and column names
 * cannot be bound as SQL parameters, so they are checked for plain characters and quoted before
 * they enter a statement. Both existence tests share one loop that compares names in code, and
 * add_column_if_missing builds on them. run_in_savepoint makes a group of such steps succeed or
 * fail together.
 */
#include "database/schema_utils.hpp"

#include <fmt/format.h>

#include <string>

#include "core/log.hpp"
#include "database/backup_support.hpp"
#include "database/database.hpp"

namespace tallowby::database {
namespace {

// Spelled out for ASCII so that the result does not depend on the locale.
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

AppError wrap(std::string_view prefix, const AppError& e) {
  return AppError::database(fmt::format("{}: {}", prefix, e.text));
}

// Runs a one-column query and answers whether any row's text in `column` equals `name`
// (ASCII case-insensitive). The texts name the failures of preparing, starting and reading.
Result<bool> any_name_matches(Connection& conn, std::string_view sql, int column,
                              std::string_view name, std::string_view prepare_text,
                              std::string_view start_text, std::string_view read_text) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    return fail(wrap(prepare_text, stmt.error()));
  }
  // Tells a query that failed to start from one that broke off later; the later error is passed on
  // without a prefix.
  bool first = true;
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      return fail(first ? wrap(start_text, more.error()) : more.error());
    }
    first = false;
    if (!*more) {
      return false;
    }
    auto text = stmt->row().get_text(column);
    if (!text) {
      return fail(wrap(read_text, text.error()));
    }
    if (ascii_iequals(*text, name)) {
      return true;
    }
  }
}

}  // namespace

// A leading digit is accepted, as in "2col", which is valid SQL only when quoted.
Status check_sql_identifier(std::string_view value, std::string_view kind) {
  if (value.empty()) {
    return fail(AppError::database(fmt::format("{} 不能为空", kind)));
  }
  for (char c : value) {
    if (!is_identifier_char(c)) {
      return fail(
          AppError::database(fmt::format("非法{}: {}，仅允许字母、数字和下划线", kind, value)));
    }
  }
  return {};
}

// Views are not counted, since only entries of type 'table' are read.
Result<bool> table_exists(Connection& conn, std::string_view table) {
  TRY_VOID(check_sql_identifier(table, kTableNameKind));
  return any_name_matches(conn, "SELECT name FROM sqlite_master WHERE type='table'", 0, table,
                          "读取表名失败", "查询表名失败", "解析表名失败");
}

Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  TRY_VOID(check_sql_identifier(table, kTableNameKind));
  TRY_VOID(check_sql_identifier(column, kColumnNameKind));
  const std::string sql = fmt::format("PRAGMA table_info({});", quote_identifier(table));
  return any_name_matches(conn, sql, 1, column, "读取表结构失败", "查询表结构失败", "读取列名失败");
}

// True means the column was added now, false that it was there already. `definition` is neither
// checked nor quoted, so it must be the program's own text.
Result<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition) {
  TRY_VOID(check_sql_identifier(table, kTableNameKind));
  TRY_VOID(check_sql_identifier(column, kColumnNameKind));
  if (!TRY(table_exists(conn, table))) {
    return fail(AppError::database(fmt::format("表 {} 不存在，无法添加列 {}", table, column)));
  }
  if (TRY(column_exists(conn, table, column))) {
    return false;
  }
  const std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {};", quote_identifier(table),
                                      quote_identifier(column), definition);
  if (auto st = conn.execute_batch(sql); !st) {
    return fail(AppError::database(
        fmt::format("为表 {} 添加列 {} 失败: {}", table, column, st.error().text)));
  }
  TLOG_INFO(kSchemaLogTarget, "已为表 {} 添加缺失列 {}", table, column);
  return true;
}

Status exec_or(Connection& conn, std::string_view sql, std::string_view prefix) {
  if (auto st = conn.execute_batch(sql); !st) {
    return fail(AppError::database(fmt::format("{}: {}", prefix, st.error().text)));
  }
  return {};
}

// `steps` is a plain function pointer, so it cannot carry captured state.
Status run_in_savepoint(Connection& conn, std::string_view name, Status (*steps)(Connection&)) {
  if (auto st = conn.execute_batch(fmt::format("SAVEPOINT {};", name)); !st) {
    return fail(
        AppError::database(fmt::format("开启 savepoint {} 失败: {}", name, st.error().text)));
  }
  // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE after it. The
  // caller gets the error of the step, even if the rollback fails too.
  if (auto st = steps(conn); !st) {
    (void)conn.execute_batch(fmt::format("ROLLBACK TO {}; RELEASE {};", name, name));
    return fail(std::move(st.error()));
  }
  if (auto st = conn.execute_batch(fmt::format("RELEASE {};", name)); !st) {
    return fail(
        AppError::database(fmt::format("提交 savepoint {} 失败: {}", name, st.error().text)));
  }
  return {};
}

Status checkpoint_wal(const Database& db) {
  const auto paused = db.pause_checkpoints();
  auto guard = TRY(db.lock_conn());
  const std::int64_t busy = TRY(guard->query_i64("PRAGMA wal_checkpoint(TRUNCATE)"));
  if (busy != 0) {
    return fail(AppError::database("WAL checkpoint is busy"));
  }
  return {};
}

}  // namespace tallowby::database
