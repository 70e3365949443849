/*
 * Lets one SQL statement read an array of values in memory as table rows, through an SQLite
 * virtual table. execute_over_value_rows registers the module on the connection if needed, binds a
 * pointer to a ValueRows on its own stack as ?1 and steps the statement. While it steps, SQLite
 * calls the callbacks below: rows_best_index asks for the bound argument, rows_filter takes the
 * pointer back out of it, and rows_column reads from the caller's span. The span and the ValueRows
 * must therefore stay in place until the stepping ends.
 */
#include "database/value_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <type_traits>
#include <variant>

namespace tallowby::database {
namespace {

// The type tag of the bound pointer: sqlite3_value_pointer gives null unless the tag matches the
// one given at binding, so a plain SQL value is not taken for rows.
constexpr const char* kValueRowsPointer = "tallowby.value_rows";
constexpr const char* kValueRowsModule = "value_rows";
// The hidden column that takes the rows (the function's argument).
constexpr int kRowsColumn = static_cast<int>(kValueRowsWidth);

// A borrowed view of the caller's flat array, row after row; it owns nothing.
struct ValueRows {
  std::span<const SqlValue> values;
  std::size_t width = 1;
};

struct RowsCursor {
  // Must stay the first member: SQLite hands back a pointer to it, which the callbacks cast to
  // RowsCursor.
  sqlite3_vtab_cursor base{};
  const ValueRows* rows = nullptr;
  std::size_t at = 0;
  std::size_t count = 0;
};

int rows_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  // Built once: c0 to c31, then the hidden column, which SQLite fills from the function's
  // argument.
  static const std::string schema = [] {
    std::string s = "CREATE TABLE x(";
    for (std::size_t c = 0; c < kValueRowsWidth; ++c) {
      s += fmt::format("c{}, ", c);
    }
    return s + "rows HIDDEN)";
  }();
  const int rc = sqlite3_declare_vtab(db, schema.c_str());
  if (rc != SQLITE_OK) {
    return rc;
  }
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) {
    return SQLITE_NOMEM;
  }
  *vtab = sqlite3_vtab{};
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  *out = vtab;
  return SQLITE_OK;
}

int rows_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a plan that is given the rows will do.
int rows_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == kRowsColumn && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // The argument is not yet available in this join order; SQLITE_CONSTRAINT makes the planner
      // drop the plan and look for another.
      if (!c.usable) {
        return SQLITE_CONSTRAINT;
      }
      // Counted from one: 1 makes the argument argv[0] of rows_filter.
      info->aConstraintUsage[i].argvIndex = 1;
      // Asks SQLite not to test the equality again: the hidden column reads as NULL in
      // rows_column, so such a test would reject every row.
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 1.0;
      info->estimatedRows = 100;
      return SQLITE_OK;
    }
  }
  return SQLITE_CONSTRAINT;
}

int rows_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cur = static_cast<RowsCursor*>(sqlite3_malloc(sizeof(RowsCursor)));
  if (cur == nullptr) {
    return SQLITE_NOMEM;
  }
  *cur = RowsCursor{};
  *out = &cur->base;
  return SQLITE_OK;
}

int rows_close(sqlite3_vtab_cursor* cur) {
  sqlite3_free(cur);
  return SQLITE_OK;
}

int rows_filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<RowsCursor*>(base);
  cur->rows = argc == 1
                  ? static_cast<const ValueRows*>(sqlite3_value_pointer(argv[0], kValueRowsPointer))
                  : nullptr;
  cur->at = 0;
  // Six values of width 2 give three rows; without a matching pointer the table is simply empty.
  cur->count = cur->rows == nullptr ? 0 : cur->rows->values.size() / cur->rows->width;
  return SQLITE_OK;
}

int rows_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<RowsCursor*>(base)->at;
  return SQLITE_OK;
}

int rows_eof(sqlite3_vtab_cursor* base) {
  const auto* cur = reinterpret_cast<RowsCursor*>(base);
  return cur->at >= cur->count ? 1 : 0;
}

int rows_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  const auto* cur = reinterpret_cast<RowsCursor*>(base);
  const auto c = static_cast<std::size_t>(column);
  // Also covers the hidden column: its index is 32 and the width is at most 32.
  if (c >= cur->rows->width) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  // The same storage classes as the values bound as parameters (Statement::bind).
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          sqlite3_result_null(ctx);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          sqlite3_result_int64(ctx, x);
        } else if constexpr (std::is_same_v<T, double>) {
          sqlite3_result_double(ctx, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT has SQLite take its own copy, so the result does not depend on the
          // caller's string.
          sqlite3_result_text64(ctx, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          sqlite3_result_blob64(ctx, x.data(), x.size(), SQLITE_TRANSIENT);
        }
      },
      cur->rows->values[cur->at * cur->rows->width + c].variant());
  return SQLITE_OK;
}

int rows_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<RowsCursor*>(base)->at) + 1;
  return SQLITE_OK;
}

// Eponymous only: the function exists on every connection it is registered on, without a
// CREATE VIRTUAL TABLE (so without a change of schema).
const sqlite3_module kRowsModule = {
    .iVersion = 0,
    .xCreate = nullptr,
    .xConnect = rows_connect,
    .xBestIndex = rows_best_index,
    .xDisconnect = rows_disconnect,
    .xDestroy = rows_disconnect,
    .xOpen = rows_open,
    .xClose = rows_close,
    .xFilter = rows_filter,
    .xNext = rows_next,
    .xEof = rows_eof,
    .xColumn = rows_column,
    .xRowid = rows_rowid,
};

// Registered once per connection: registering again would replace the module under the
// statements already prepared with it.
constexpr const char* kRegisteredKey = "tallowby.value_rows_module";

Status register_value_rows(Connection& conn) {
  if (sqlite3_get_clientdata(conn.raw(), kRegisteredKey) != nullptr) {
    return {};
  }
  if (sqlite3_create_module_v2(conn.raw(), kValueRowsModule, &kRowsModule, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail(AppError::database(conn.last_error_message()));
  }
  // Only the address counts, as a non-null mark; being static, it outlives the connection, and no
  // destructor is given.
  static int registered = 1;
  if (sqlite3_set_clientdata(conn.raw(), kRegisteredKey, &registered, nullptr) != SQLITE_OK) {
    return fail(AppError::database("value_rows: out of memory"));
  }
  return {};
}

}  // namespace

Result<std::int64_t> execute_over_value_rows(Connection& conn, std::string_view sql,
                                             std::span<const SqlValue> values, std::size_t width) {
  // Zero is tested first because the remainder divides by width. Six values of width 4 leave 2 and
  // are refused; an empty span passes and gives no rows.
  if (width == 0 || width > kValueRowsWidth || values.size() % width != 0) {
    return fail(AppError::database(
        fmt::format("value_rows: {} values in rows of {}", values.size(), width)));
  }
  TRY_VOID(register_value_rows(conn));
  auto stmt = TRY(conn.prepare_cached(sql));
  const ValueRows rows{.values = values, .width = width};
  if (sqlite3_bind_pointer(stmt->raw(), 1, const_cast<ValueRows*>(&rows), kValueRowsPointer,
                           nullptr) != SQLITE_OK) {
    return fail(AppError::database(conn.last_error_message()));
  }
  // Result rows, such as those of a RETURNING clause, are discarded; stepping goes on until the
  // statement is done.
  while (TRY(stmt->step())) {
  }
  const auto changed = static_cast<std::int64_t>(sqlite3_changes64(conn.raw()));
  stmt->reset();
  return changed;
}

}  // namespace tallowby::database
