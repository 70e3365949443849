#include "database/auto_vacuum.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/backup.hpp"
#include "database/backup_support.hpp"
#include "database/database.hpp"

namespace tallowby::database {

Result<int> read_auto_vacuum_mode(Connection& conn) {
  auto mode = conn.query_i64("PRAGMA auto_vacuum;");
  if (!mode) {
    return fail(db_error_with_prefix("读取 auto_vacuum 失败: ", mode.error()));
  }
  return static_cast<int>(*mode);
}

Result<bool> has_user_tables(Connection& conn) {
  auto count = conn.query_i64(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!count) {
    return fail(db_error_with_prefix("读取表数量失败: ", count.error()));
  }
  return *count > 0;
}

Result<bool> apply_incremental_auto_vacuum(Connection& conn) {
  const int mode = TRY(read_auto_vacuum_mode(conn));
  if (mode == 2) {
    return false;
  }
  const bool tables = TRY(has_user_tables(conn));
  if (auto st = conn.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !st) {
    return fail(db_error_with_prefix("设置 auto_vacuum 失败: ", st.error()));
  }
  if (!tables) {
    return false;
  }
  if (auto st = conn.execute_batch("VACUUM;"); !st) {
    return fail(db_error_with_prefix("执行 VACUUM 失败: ", st.error()));
  }
  if (auto st = conn.execute_batch("PRAGMA foreign_keys = ON;"); !st) {
    return fail(db_error_with_prefix("恢复 foreign_keys 失败: ", st.error()));
  }
  return true;
}

Status ensure_incremental_auto_vacuum(const Database& db) {
  int mode = 0;
  {
    auto guard = TRY(db.lock_conn());
    mode = TRY(read_auto_vacuum_mode(*guard));
  }
  if (mode == 2) {
    return {};
  }
  bool tables = false;
  {
    auto guard = TRY(db.lock_conn());
    tables = TRY(has_user_tables(*guard));
  }
  if (tables) {
    TLOG_INFO(kLogTarget,
              "Detected auto_vacuum={}, rebuilding database to enable incremental vacuum", mode);
    TRY(create_backup(db));
  }
  bool rebuilt = false;
  {
    auto guard = TRY(db.lock_conn());
    rebuilt = TRY(apply_incremental_auto_vacuum(*guard));
  }
  if (rebuilt) {
    TLOG_INFO(kLogTarget, "Incremental auto-vacuum enabled after database rebuild");
  } else {
    TLOG_INFO(kLogTarget, "Incremental auto-vacuum configured for new database");
  }
  return {};
}

}  // namespace tallowby::database
