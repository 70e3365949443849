/*
 * Loads an SQL dump into the live database by way of a separate staging database.
 * `import_sql_backup` checks size and header, runs the text in the staging file under an
 * authorizer and a deadline, then brings the result up to the current schema. Up to that point a
 * failure leaves the live data untouched. After that it takes the file lock and then the
 * connection lock, makes a safety backup, carries the kept tables from live to staging, and copies
 * staging over live. `import_sql_file` adds reading and UTF-8 checking in front.
 */
#include "database/sql_import.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/backup.hpp"
#include "database/backup_support.hpp"
#include "database/schema.hpp"
#include "database/schema_utils.hpp"
#include "database/sql_export.hpp"

namespace tallowby::database {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Loops because a text may have gathered more than one mark. `import_sql_file` strips before
// calling `import_sql_backup`, which strips again; the second pass then finds nothing.
std::string_view strip_boms(std::string_view text) {
  while (text.starts_with(kBom)) {
    text.remove_prefix(kBom.size());
  }
  return text;
}

std::string_view action_name(int action) {
  switch (action) {
    case SQLITE_CREATE_TEMP_TRIGGER:
      return "CREATE TEMP TRIGGER";
    case SQLITE_CREATE_TEMP_VIEW:
      return "CREATE TEMP VIEW";
    case SQLITE_CREATE_TRIGGER:
      return "CREATE TRIGGER";
    case SQLITE_CREATE_VIEW:
      return "CREATE VIEW";
    case SQLITE_DROP_TEMP_TRIGGER:
      return "DROP TEMP TRIGGER";
    case SQLITE_DROP_TEMP_VIEW:
      return "DROP TEMP VIEW";
    case SQLITE_DROP_TRIGGER:
      return "DROP TRIGGER";
    case SQLITE_DROP_VIEW:
      return "DROP VIEW";
    case SQLITE_ATTACH:
      return "ATTACH";
    case SQLITE_DETACH:
      return "DETACH";
    case SQLITE_CREATE_VTABLE:
      return "CREATE VIRTUAL TABLE";
    case SQLITE_DROP_VTABLE:
      return "DROP VIRTUAL TABLE";
    case SQLITE_PRAGMA:
      return "PRAGMA";
    case SQLITE_FUNCTION:
      return "FUNCTION load_extension";
    default:
      return "unknown action";
  }
}

// SQLITE_DENY makes preparing the statement fail, which ends the batch. SQLITE_IGNORE would let
// the rest of the text run on.
int refuse(int action) {
  TLOG_WARN(kBackupLogTarget, "SQL 导入拒绝了不允许的语句: {} ({})", action_name(action), action);
  return SQLITE_DENY;
}

// Removes the hooks of the staging connection however the batch ended.
class ImportHooks {
 public:
  explicit ImportHooks(Connection& conn) : conn_(conn) {}
  ImportHooks(const ImportHooks&) = delete;
  ImportHooks& operator=(const ImportHooks&) = delete;
  // Has to run before the schema steps in `import_sql_backup`, which use the same connection and
  // are not meant to meet the authorizer or the deadline.
  ~ImportHooks() {
    conn_.set_progress_handler(0, {});
    conn_.set_authorizer({});
  }

 private:
  Connection& conn_;
};

Status copy_one_table(Connection& src, Connection& dst, const std::string& table) {
  // The source decides the columns. One that exists just in the destination gets its default
  // value; one missing there makes preparing the INSERT fail, and with it the whole copy.
  const std::vector<std::string> columns = TRY(table_columns(src, table));
  if (columns.empty()) {
    return {};
  }
  const std::string quoted = quote_sql_identifier(table);
  std::string column_list;
  std::string placeholders;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      column_list += ", ";
      placeholders += ", ";
    }
    column_list += quote_sql_identifier(columns[i]);
    // Two columns a and b give the list "a", "b" and the placeholders ?1, ?2.
    placeholders += fmt::format("?{}", i + 1);
  }
  if (auto st = dst.execute_batch(fmt::format("DELETE FROM {}", quoted)); !st) {
    return fail(db_error_with_prefix(fmt::format("清空表 {} 失败: ", table), st.error()));
  }
  auto insert = with_db_prefix(dst.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", quoted,
                                                       column_list, placeholders)),
                               fmt::format("准备表 {} 插入语句失败: ", table));
  if (!insert) {
    return fail(insert.error());
  }
  auto select = with_db_prefix(src.prepare(fmt::format("SELECT {} FROM {}", column_list, quoted)),
                               fmt::format("查询表 {} 数据失败: ", table));
  if (!select) {
    return fail(select.error());
  }
  std::vector<SqlValue> values;
  for (;;) {
    auto more = select->step();
    if (!more) {
      return fail(db_error_with_prefix(fmt::format("读取表 {} 失败: ", table), more.error()));
    }
    if (!*more) {
      return {};
    }
    const Row row = select->row();
    values.clear();
    for (int i = 0; i < row.column_count(); ++i) {
      // `value` copies the data, so it stays valid while the other connection's statement runs.
      values.push_back(row.value(i));
    }
    // The lambda gathers bind and step failures so that both get the same message naming the
    // table.
    auto inserted = [&]() -> Status {
      TRY_VOID(insert->bind_all(std::span<const SqlValue>(values)));
      TRY(insert->step());
      // SQLite refuses to bind on a statement that has been stepped and not reset, so the next row
      // needs this.
      insert->reset();
      return {};
    }();
    if (!inserted) {
      insert->reset();
      return fail(
          db_error_with_prefix(fmt::format("恢复表 {} 数据失败: ", table), inserted.error()));
    }
  }
}

Status copy_one_sequence(Connection& src, Connection& dst, const std::string& table) {
  // `sqlite_sequence` has no unique key, so the old entry has to go before the new one is
  // inserted.
  if (auto st = dst.execute("DELETE FROM sqlite_sequence WHERE name = ?1", {table}); !st) {
    return fail(db_error_with_prefix(fmt::format("清理表 {} 的 AUTOINCREMENT 序列失败: ", table),
                                     st.error()));
  }
  auto read = with_db_prefix(
      src.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1 ORDER BY rowid DESC LIMIT 1"),
      "读取 AUTOINCREMENT 序列失败: ");
  if (!read) {
    return fail(read.error());
  }
  auto found = [&]() -> Result<std::optional<SqlValue>> {
    TRY_VOID(read->bind(1, SqlValue(table)));
    const bool has = TRY(read->step());
    if (!has) {
      return std::optional<SqlValue>{};
    }
    return std::optional<SqlValue>(read->row().value(0));
  }();
  if (!found) {
    return fail(db_error_with_prefix(fmt::format("查询表 {} 序列失败: ", table), found.error()));
  }
  // With no counter in the source the destination is left without one, and SQLite then numbers on
  // from the largest rowid in the table.
  if (!*found) {
    return {};
  }
  auto insert = [&]() -> Status {
    auto stmt = TRY(dst.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)"));
    TRY_VOID(stmt.bind(1, SqlValue(table)));
    // The first star opens the Result, the second the optional inside it.
    TRY_VOID(stmt.bind(2, **found));
    TRY(stmt.step());
    return {};
  }();
  if (!insert) {
    return fail(db_error_with_prefix(fmt::format("恢复表 {} 的 AUTOINCREMENT 序列失败: ", table),
                                     insert.error()));
  }
  return {};
}

Result<bool> exists_in(Connection& conn, std::string_view table) {
  return table_exists(conn, table);
}

}  // namespace

// A size equal to the limit passes. The message divides down to whole MiB: 536870912 / 1048576 =
// 512.
Status check_sql_backup_size(std::uint64_t size, std::uint64_t limit) {
  if (size <= limit) {
    return {};
  }
  const std::uint64_t mb = limit / 1048576;
  return fail(AppError::localized("backup.sql.too_large",
                                  fmt::format("SQL 文件过大，超过 {} MB 上限", mb),
                                  fmt::format("SQL import exceeds the {} MB size limit", mb)));
}

// The size is tested before reading to avoid loading a huge file. If it cannot be determined, or
// the file grows meanwhile, the limited read still stops at `limit`.
Result<std::string> read_sql_file(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec) {
    TRY_VOID(check_sql_backup_size(size, limit));
  }
  auto bytes = TRY(core::fs::read_file_limited(path, static_cast<std::size_t>(limit)));
  if (!bytes) {
    // An empty result means the file holds more than `limit` bytes; `limit + 1` is the smallest
    // size the check refuses, so the same too-large error comes out.
    TRY_VOID(check_sql_backup_size(limit + 1, limit));
  }
  // Despite its name this is the index of the first bad byte, which equals the length of the valid
  // part; `npos` means the text is valid throughout.
  const std::size_t valid = core::first_invalid_utf8(*bytes);
  if (valid != std::string_view::npos) {
    return fail(AppError::invalid_input(
        fmt::format("SQL 文件不是有效的 UTF-8 编码 ({}): invalid utf-8 sequence from index {}",
                    path.string(), valid)));
  }
  return std::move(*bytes);
}

int sql_import_authorizer(int action, const char* arg1, const char* arg2, const char*,
                          const char*) {
  switch (action) {
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ATTACH:  // VACUUM (and VACUUM INTO a file) attaches internally: refused too
    case SQLITE_DETACH:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      return refuse(action);
    case SQLITE_PRAGMA: {
      const std::string_view name = arg1 ? arg1 : "";
      if (ascii_iequals(name, "foreign_keys") || ascii_iequals(name, "user_version")) {
        return SQLITE_OK;
      }
      return refuse(action);
    }
    case SQLITE_FUNCTION: {
      // Loading native code from a file named by the text is never part of a dump.
      const std::string_view name = arg2 ? arg2 : "";
      if (ascii_iequals(name, "load_extension")) {
        return refuse(action);
      }
      return SQLITE_OK;
    }
    default:
      // The two constants are the lowest and highest action codes accepted here. A code added by a
      // later SQLite lies above the range and stays refused until someone decides on it.
      if (action < SQLITE_CREATE_INDEX || action > SQLITE_RECURSIVE) {
        return refuse(action);
      }
      return SQLITE_OK;
  }
}

Status copy_tables_with_sequences(Connection& src, Connection& dst,
                                  std::span<const std::string_view> tables) {
  // An early return below destroys `tx`, which rolls back, so `dst` keeps its old rows if one
  // table fails.
  auto tx = with_db_prefix(Transaction::begin(dst), "开启恢复事务失败: ");
  if (!tx) {
    return fail(tx.error());
  }
  for (std::string_view t : tables) {
    const std::string table(t);
    if (!TRY(exists_in(src, table)) || !TRY(exists_in(dst, table))) {
      continue;
    }
    TRY_VOID(copy_one_table(src, dst, table));
  }
  // Counters come after the rows of all tables, because inserting into an AUTOINCREMENT table
  // changes its counter.
  if (TRY(exists_in(src, "sqlite_sequence")) && TRY(exists_in(dst, "sqlite_sequence"))) {
    for (std::string_view t : tables) {
      TRY_VOID(copy_one_sequence(src, dst, std::string(t)));
    }
  }
  if (auto st = tx->commit(); !st) {
    return fail(db_error_with_prefix("提交恢复事务失败: ", st.error()));
  }
  return {};
}

Result<std::string> import_sql_backup(const Database& db, std::string_view text,
                                      std::span<const std::string_view> kept_tables,
                                      const SqlImportOptions& options) {
  TRY_VOID(check_sql_backup_size(text.size(), kMaxSqlImportBytes));
  const std::string_view sql = strip_boms(text);
  {
    // `head` is moved past leading whitespace for the header test alone; the batch runs `sql`
    // itself. Text of nothing but whitespace leaves `head` empty and fails the test.
    std::string_view head = sql;
    const auto first = head.find_first_not_of(" \t\r\n\f\v");
    head.remove_prefix(first == std::string_view::npos ? head.size() : first);
    if (!head.starts_with(kSqlDumpHeader)) {
      return fail(AppError::localized("backup.sql.invalid_format",
                                      "仅支持导入由 Tallowby 导出的 SQL 备份文件。",
                                      "Only SQL backups exported by Tallowby are supported."));
    }
  }

  StagingFile staging_file = TRY(StagingFile::create("创建临时数据库文件失败"));
  auto opened = Connection::open(staging_file.path());
  if (!opened) {
    return fail(AppError::database(sqlite_error_text(opened.error())));
  }
  Connection staging = std::move(*opened);
  // Must come before the first table exists; later SQLite would need a VACUUM to apply it.
  if (auto st = staging.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !st) {
    return fail(db_error_with_prefix("设置暂存库 auto_vacuum 失败: ", st.error()));
  }

  Status ran;
  // Shared with the progress handler, because the flag is read after `hooks` has removed that
  // handler.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  {
    ImportHooks hooks(staging);
    staging.set_authorizer(sql_import_authorizer);
    const auto start = std::chrono::steady_clock::now();
    // Guards the addition below against overflow: a limit that would pass the clock's last instant
    // installs no deadline.
    if (options.time_limit <= std::chrono::steady_clock::time_point::max() - start) {
      const auto deadline = start + options.time_limit;
      // Called about once per 10000 virtual machine instructions, so even one endless statement is
      // stopped. Returning true makes SQLite abort it with SQLITE_INTERRUPT.
      staging.set_progress_handler(kImportProgressSteps, [deadline, timed_out] {
        if (std::chrono::steady_clock::now() > deadline) {
          timed_out->store(true);
          return true;
        }
        return false;
      });
    }
    ran = staging.execute_batch(sql);
  }
  if (!ran) {
    if (timed_out->load() || staging.last_error_code() == SQLITE_INTERRUPT) {
      return fail(AppError::localized(
          "backup.sql.execution_timeout", "SQL 导入执行超时，文件可能包含异常循环语句",
          "SQL import timed out; the file may contain an abusive query"));
    }
    return fail(db_error_with_prefix("执行 SQL 导入失败: ", ran.error()));
  }
  // The statements succeeded but a BEGIN is still open, as with a dump cut between two statements.
  // Going on would replace the live data with part of a backup.
  if (!staging.is_autocommit()) {
    (void)staging.execute_batch("ROLLBACK;");
    return fail(AppError::localized("backup.sql.incomplete_transaction",
                                    "SQL 备份事务未完成，文件可能已截断。",
                                    "The SQL backup transaction is incomplete; the file may be "
                                    "truncated."));
  }

  // The schema the text created is examined before the program's own tables and migrations are
  // applied to it. The required columns are checked after the migrations, since those may add
  // columns an older dump lacks.
  TRY_VOID(check_imported_schema(staging));
  TRY_VOID(create_tables(staging));
  TRY_VOID(apply_migrations(staging, db.hooks().codex_usage_reset));
  TRY_VOID(check_required_columns(staging));
  if (const auto& cleanup = db.hooks().import_cleanup) {
    TRY_VOID(cleanup(staging));
  }

  // The file lock is taken before the connection lock. Code needing both has to keep this order,
  // or two threads could wait for each other.
  auto file_lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::DatabaseBackups));
  auto guard = TRY(db.lock_conn());
  // A failed backup ends the import here, before the live content is replaced.
  const std::optional<fs::path> safety = TRY(create_backup_with_conn(db, *guard, {}));
  // Copies from live to staging, so the replacement below brings these rows back. Both steps run
  // under one hold of the connection lock; a row written in between would otherwise be lost.
  if (!kept_tables.empty()) {
    TRY_VOID(copy_tables_with_sequences(*guard, staging, kept_tables));
  }
  TRY_VOID(replace_database_content(db, staging, *guard, "替换主数据库"));
  return safety ? safety->filename().string() : std::string();
}

Result<std::string> import_sql_file(const Database& db, const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path that cannot be examined gets the same answer as a missing one.
  if (ec || !fs::exists(path, ec)) {
    return fail(AppError::invalid_input(fmt::format("SQL 文件不存在: {}", path.string())));
  }
  const std::string text = TRY(read_sql_file(path, kMaxSqlImportBytes));
  return import_sql_backup(db, strip_boms(text), {});
}

}  // namespace tallowby::database
