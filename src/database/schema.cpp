/*
 * Brings a database file to the current table layout and reads and writes the version number
 * stored in it. create_tables runs one long list of steps inside a savepoint: tables and seeds
 * first, then missing columns, the rebuild of a legacy proxy_config, and last the failover index.
 * CREATE TABLE IF NOT EXISTS leaves an older table as it is, which is why column steps follow the
 * creation steps. Steps marked best effort drop their errors; a failure in the others ends the run
 * and undoes it. Table creation never calls the version functions, so callers handle the version
 * separately.
 */
#include "database/schema.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "core/log.hpp"
#include "database/database.hpp"
#include "database/schema_sql.hpp"
#include "database/schema_utils.hpp"
#include "database/table_rebuild.hpp"

namespace tallowby::database {

namespace schema_sql {

// Without IF NOT EXISTS this fails when `name` is already taken, rather than keeping whatever
// layout is there. SQLite cannot change a CHECK on an existing table, so admitting another
// app_type means creating a new table and copying the rows. `name` enters the SQL unquoted.
std::string proxy_config_full(std::string_view name) {
  return fmt::format(R"(CREATE TABLE {} (
    app_type TEXT PRIMARY KEY CHECK (app_type IN ('claude','codex','gemini','grokbuild','agy')),
    proxy_enabled INTEGER NOT NULL DEFAULT 0,
    listen_address TEXT NOT NULL DEFAULT '127.0.0.1',
    listen_port INTEGER NOT NULL DEFAULT 15721,
    enable_logging INTEGER NOT NULL DEFAULT 1,
    enabled INTEGER NOT NULL DEFAULT 0,
    auto_failover_enabled INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3,
    streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60,
    streaming_idle_timeout INTEGER NOT NULL DEFAULT 120,
    non_streaming_timeout INTEGER NOT NULL DEFAULT 600,
    circuit_failure_threshold INTEGER NOT NULL DEFAULT 4,
    circuit_success_threshold INTEGER NOT NULL DEFAULT 2,
    circuit_timeout_seconds INTEGER NOT NULL DEFAULT 60,
    circuit_error_rate_threshold REAL NOT NULL DEFAULT 0.6,
    circuit_min_requests INTEGER NOT NULL DEFAULT 10,
    default_cost_multiplier TEXT NOT NULL DEFAULT '1',
    pricing_model_source TEXT NOT NULL DEFAULT 'response',
    live_takeover_active INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
                     name);
}

}  // namespace schema_sql

// The build stops when only one of the two constants is raised.
static_assert(kCurrentSchemaVersion == kSchemaVersion);

namespace {

constexpr std::string_view kCreateTablesSavepoint = "create_tables";

// Built at run time because the text of the host column comes from skill_repo_host_definition().
// The host is not part of the key, so one owner and name pair can be stored for one host only.
std::string skill_repos_sql() {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS skill_repos (
    owner TEXT NOT NULL,
    name TEXT NOT NULL,
    branch TEXT NOT NULL DEFAULT 'main',
    enabled BOOLEAN NOT NULL DEFAULT 1,
    host {},
    PRIMARY KEY (owner, name)
))",
                     skill_repo_host_definition());
}

// Columns that older proxy_config tables may lack; added one by one, failures ignored.
constexpr std::array<std::string_view, 8> kProxyConfigAlters = {
    "ALTER TABLE proxy_config ADD COLUMN live_takeover_active INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE proxy_config ADD COLUMN proxy_enabled INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE proxy_config ADD COLUMN listen_address TEXT NOT NULL DEFAULT '127.0.0.1'",
    "ALTER TABLE proxy_config ADD COLUMN listen_port INTEGER NOT NULL DEFAULT 15721",
    "ALTER TABLE proxy_config ADD COLUMN enable_logging INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE proxy_config ADD COLUMN streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60",
    "ALTER TABLE proxy_config ADD COLUMN streaming_idle_timeout INTEGER NOT NULL DEFAULT 120",
    "ALTER TABLE proxy_config ADD COLUMN non_streaming_timeout INTEGER NOT NULL DEFAULT 600",
};

Status exec(Connection& conn, std::string_view sql) { return conn.execute_batch(sql); }

// Everything `create_tables` does between its savepoint statements.
Status create_tables_steps(Connection& conn) {
  namespace s = schema_sql;
  // Steps 2 to 4: the configuration tables.
  TRY_VOID(exec(conn, s::kProviders));
  TRY_VOID(exec(conn, s::kProviderEndpoints));
  TRY_VOID(exec(conn, s::kMcpServers));
  TRY_VOID(exec(conn, s::kPrompts));
  TRY_VOID(exec(conn, s::kSkills));
  TRY_VOID(exec(conn, skill_repos_sql()));
  TRY_VOID(exec(conn, s::kSettings));
  // On a file with a single-row proxy_config this changes nothing, so the column test below still
  // sees the legacy layout.
  TRY_VOID(exec(conn, s::kProxyConfig));

  // Step 5: a legacy single-row proxy_config has no app_type and gets no seed rows here.
  if (TRY(column_exists(conn, "proxy_config", "app_type"))) {
    // OR IGNORE also skips a row that breaks the CHECK on app_type, so a seed for a name absent
    // from that list would vanish without an error.
    for (std::string_view seed : s::kProxyConfigSeeds) {
      TRY_VOID(exec(conn, seed));
    }
  }

  // Steps 6 to 12: health, request log and the usage tables with their indexes.
  TRY_VOID(exec(conn, s::kProviderHealth));
  TRY_VOID(exec(conn, s::kProxyRequestLogs));
  // IF NOT EXISTS covers only the index name. If the table lacks an indexed column the statement
  // fails, and the savepoint undoes the whole run.
  TRY_VOID(exec(conn,
                "CREATE INDEX IF NOT EXISTS idx_request_logs_provider ON proxy_request_logs"
                "(provider_id, app_type)"));
  TRY_VOID(exec(conn,
                "CREATE INDEX IF NOT EXISTS idx_request_logs_created_at ON proxy_request_logs"
                "(created_at)"));
  TRY_VOID(
      exec(conn, "CREATE INDEX IF NOT EXISTS idx_request_logs_model ON proxy_request_logs(model)"));
  TRY_VOID(exec(conn,
                "CREATE INDEX IF NOT EXISTS idx_request_logs_session ON proxy_request_logs"
                "(session_id)"));
  TRY_VOID(exec(conn,
                "CREATE INDEX IF NOT EXISTS idx_request_logs_status ON proxy_request_logs"
                "(status_code)"));
  // Kept apart from the plain indexes because it tests for its columns first; a table from an
  // older layout may have no data_source yet.
  TRY_VOID(ensure_request_log_indexes(conn));
  TRY_VOID(exec(conn, s::kModelPricing));
  TRY_VOID(exec(conn, s::kStreamCheckLogs));
  TRY_VOID(exec(conn,
                "CREATE INDEX IF NOT EXISTS idx_stream_check_logs_provider ON stream_check_logs"
                "(app_type, provider_id, tested_at DESC)"));
  TRY_VOID(exec(conn, s::kProxyLiveBackup));
  TRY_VOID(exec(conn, s::kUsageDailyRollups));
  TRY_VOID(exec(conn, s::kSessionLogSync));
  // A table just created from kSessionLogSync has this column already, so the call only changes
  // older files.
  TRY_VOID(add_column_if_missing(conn, "session_log_sync", "parser_state", "TEXT"));
  TRY_VOID(exec(conn, s::kSessionUsageDedup));
  TRY_VOID(exec(conn, s::kSessionUsageDedupIndex));
  TRY_VOID(exec(conn, s::kProfiles));

  // Step 13 (best effort): the single current profile of older files becomes claude's.
  if (conn.execute(
          "INSERT OR REPLACE INTO settings (key, value) SELECT 'current_profile_id_claude', "
          "value FROM settings WHERE key = 'current_profile_id'")) {
    (void)conn.execute("DELETE FROM settings WHERE key = 'current_profile_id'");
  }

  // Step 14 (best effort): on a file that has a column already its ALTER fails.
  for (std::string_view alter : kProxyConfigAlters) {
    (void)exec(conn, alter);
  }

  // Step 15.
  if (TRY(table_exists(conn, "proxy_config")) &&
      !TRY(column_exists(conn, "proxy_config", "app_type"))) {
    // Seeding was skipped for this layout, so its per-app rows are left to this call. The ALTERs
    // come first so that the old table has had the chance to gain the newer columns before it is
    // converted.
    TRY_VOID(migrate_proxy_config_to_per_app_rows(conn));
  }

  // Step 16.
  TRY_VOID(
      add_column_if_missing(conn, "providers", "in_failover_queue", "BOOLEAN NOT NULL DEFAULT 0"));

  // Step 17 (best effort). The legacy queue's membership moves to the flag first; when that
  // fails the legacy table stays, so that no membership is lost.
  if (carry_failover_queue_membership(conn)) {
    (void)exec(conn, "DROP INDEX IF EXISTS idx_failover_queue_order");
    (void)exec(conn, "DROP TABLE IF EXISTS failover_queue");
  }
  (void)exec(conn, s::kProvidersFailoverIndex);
  // Success means that the checked steps passed. A best-effort ALTER or index may still have
  // failed unnoticed.
  return {};
}

}  // namespace

// SQLite savepoints nest, so this works inside an open transaction as well as outside one.
Status create_tables(Connection& conn) {
  return run_in_savepoint(conn, kCreateTablesSavepoint, create_tables_steps);
}

// Handles the two indexes separately and treats a missing table or column as success, so it can be
// called on a partly upgraded file. Failures of the lookups themselves are returned.
Status ensure_request_log_indexes(Connection& conn) {
  if (!TRY(table_exists(conn, "proxy_request_logs"))) {
    return {};
  }
  if (TRY(column_exists(conn, "proxy_request_logs", "app_type")) &&
      TRY(column_exists(conn, "proxy_request_logs", "created_at"))) {
    if (auto st = conn.execute_batch(
            "CREATE INDEX IF NOT EXISTS idx_request_logs_app_created_at ON proxy_request_logs"
            "(app_type, created_at DESC)");
        !st) {
      return fail(
          AppError::database(fmt::format("创建使用量应用时间索引失败: {}", st.error().text)));
    }
  }
  constexpr std::array<std::string_view, 7> kDedupColumns = {
      "app_type",          "data_source", "input_tokens",         "output_tokens",
      "cache_read_tokens", "created_at",  "cache_creation_tokens"};
  // This list has to match the columns of the index below. A table made from kProxyRequestLogsV2
  // has app_type and created_at, so it gets the first index, but it stops here for lack of
  // data_source.
  for (std::string_view column : kDedupColumns) {
    if (!TRY(column_exists(conn, "proxy_request_logs", column))) {
      return {};
    }
  }
  // Dropped only after the column test, so a table that cannot have the new index yet keeps its
  // old one.
  if (auto st = conn.execute_batch("DROP INDEX IF EXISTS idx_request_logs_dedup_lookup"); !st) {
    return fail(AppError::database(fmt::format("删除旧使用量去重索引失败: {}", st.error().text)));
  }
  // SQLite uses an expression index only where a query contains the same expression, so lookups
  // must also write COALESCE(data_source, 'proxy'). A NULL source is indexed as 'proxy'.
  if (auto st = conn.execute_batch(
          "CREATE INDEX IF NOT EXISTS idx_request_logs_dedup_lookup_expr ON proxy_request_logs"
          "(app_type, COALESCE(data_source, 'proxy'), input_tokens, output_tokens, "
          "cache_read_tokens, created_at, cache_creation_tokens)");
      !st) {
    return fail(
        AppError::database(fmt::format("创建使用量去重表达式索引失败: {}", st.error().text)));
  }
  return {};
}

Result<std::int32_t> user_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version;");
  if (!stmt) {
    return fail(AppError::database(fmt::format("读取 user_version 失败: {}", stmt.error().text)));
  }
  auto has = stmt->step();
  // Two cases meet here: the step failed, or it gave no row. Only the first carries an error text
  // of its own.
  if (!has || !*has) {
    const std::string why = has ? std::string(Connection::kNoRowsText) : has.error().text;
    return fail(AppError::database(fmt::format("读取 user_version 失败: {}", why)));
  }
  auto v = stmt->row().get_i64(0);
  if (!v) {
    return fail(AppError::database(fmt::format("读取 user_version 失败: {}", v.error().text)));
  }
  // The header field is a signed 32-bit value, so the pragma never answers outside that range.
  return static_cast<std::int32_t>(*v);
}

Status set_user_version(Connection& conn, std::int32_t version) {
  if (version < 0) {
    return fail(AppError::database("user_version 不能为负数"));
  }
  if (auto st = conn.execute_batch(fmt::format("PRAGMA user_version = {};", version)); !st) {
    return fail(AppError::database(fmt::format("写入 user_version 失败: {}", st.error().text)));
  }
  return {};
}

// The guard lives until the return, so the lock covers the whole migration and not just its start.
Status apply_schema_migrations(const Database& db) {
  auto guard = TRY(db.lock_conn());
  return apply_migrations(*guard, db.hooks().codex_usage_reset);
}

}  // namespace tallowby::database
