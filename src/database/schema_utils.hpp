#pragma once
// Small questions and edits on the schema of an open connection: may a name be spliced into SQL,
// does a table or column exist, add a column that is missing, checkpoint the write-ahead log.
// Used by table creation, the migration ladder, the table rebuilds and the opening sequence; all
// but `checkpoint_wal` run on a connection the caller has locked already.

#include <string_view>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

class Database;

// Log target of the schema, migration and price-seed work.
inline constexpr std::string_view kSchemaLogTarget = "tallowby_lib::database::schema";

// Kinds named in identifier errors.
inline constexpr std::string_view kTableNameKind = "表名";
inline constexpr std::string_view kColumnNameKind = "列名";

// Refuses an empty name ("{kind} 不能为空") and any character other than ASCII letters, digits and
// "_" ("非法{kind}: {value}，仅允许字母、数字和下划线"). Keywords and leading digits pass.
Status check_sql_identifier(std::string_view value, std::string_view kind);

// True when a table of that name exists (ASCII case-insensitive).
Result<bool> table_exists(Connection& conn, std::string_view table);
// True when the table has the column (ASCII case-insensitive); false for a missing table.
Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);

// Adds `column` with `definition` (the program's own SQL text such as "TEXT") when missing.
// True when it was added, false when it was there already; a missing table is an error.
Result<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition);

// Runs `sql`; a failure is "<prefix>: <error text>".
Status exec_or(Connection& conn, std::string_view sql, std::string_view prefix);

// Runs `steps` inside the named savepoint: released when they succeed, rolled back and released
// when they fail (their error is passed on). Failing to open or release the savepoint is
// "开启 savepoint {name} 失败: {error}" / "提交 savepoint {name} 失败: {error}".
Status run_in_savepoint(Connection& conn, std::string_view name, Status (*steps)(Connection&));

// Truncating checkpoint of the write-ahead log; takes the connection lock itself.
Status checkpoint_wal(const Database& db);

}  // namespace tallowby::database
