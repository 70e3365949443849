// The migration ladder: one step per stored version, each ending by writing the next version,
// all inside the savepoint "schema_migration" so that a file is fully migrated or left as it was.

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "database/pricing_seed.hpp"
#include "database/schema.hpp"
#include "database/schema_sql.hpp"
#include "database/schema_utils.hpp"
#include "database/table_rebuild.hpp"

namespace tallowby::database {
namespace {

// SQLite accepts a new NOT NULL column on a table with rows only with a default that is not null.
// With 0, every existing row starts with the flag off.
constexpr std::string_view kFlagDefinition = "BOOLEAN NOT NULL DEFAULT 0";

// The line is passed as an argument and not as the format text, so braces in it would be printed
// as they are.
void info(std::string_view line) { TLOG_INFO(kSchemaLogTarget, "{}", line); }

// Drops the answer whether the column was added or already there, as both count as success. That
// lets later steps name a column again without harm.
Status add(Connection& conn, std::string_view table, std::string_view column,
           std::string_view definition) {
  TRY(add_column_if_missing(conn, table, column, definition));
  return {};
}

// For tables that a file may lack at this version: a missing table is success and nothing is
// created.
Status add_if_table(Connection& conn, std::string_view table, std::string_view column,
                    std::string_view definition) {
  if (TRY(table_exists(conn, table))) {
    TRY_VOID(add(conn, table, column, definition));
  }
  return {};
}

// Adds flag columns to mcp_servers and then to skills, each table where it exists.
Status add_flags_to_both(Connection& conn, std::initializer_list<std::string_view> columns) {
  for (std::string_view table : {std::string_view("mcp_servers"), std::string_view("skills")}) {
    if (!TRY(table_exists(conn, table))) {
      continue;
    }
    for (std::string_view column : columns) {
      TRY_VOID(add(conn, table, column, kFlagDefinition));
    }
  }
  return {};
}

// The delete has to come first, because the seed rows are inserted with OR IGNORE and would leave
// a stored row with the same id at its old price. It also removes rows that are not in the seed
// table.
Status refill_model_pricing(Connection& conn) {
  TRY_VOID(exec_or(conn, "DELETE FROM model_pricing", "清空模型定价失败"));
  return model_pricing_seed_rows(conn);
}

// The defaults decide what existing rows mean afterwards: prompts and skill repositories start
// enabled, while providers are not current and the Codex and Gemini flags are off.
Status step_0(Connection& conn) {
  info("检测到 user_version=0，迁移到 1（补齐缺失列并设置版本）");
  TRY_VOID(add(conn, "providers", "category", "TEXT"));
  TRY_VOID(add(conn, "providers", "created_at", "INTEGER"));
  TRY_VOID(add(conn, "providers", "sort_index", "INTEGER"));
  TRY_VOID(add(conn, "providers", "notes", "TEXT"));
  TRY_VOID(add(conn, "providers", "icon", "TEXT"));
  TRY_VOID(add(conn, "providers", "icon_color", "TEXT"));
  // Existing rows get the text of an empty JSON object, as tags get an empty list below, so
  // neither column is ever null.
  TRY_VOID(add(conn, "providers", "meta", "TEXT NOT NULL DEFAULT '{}'"));
  TRY_VOID(add(conn, "providers", "is_current", "BOOLEAN NOT NULL DEFAULT 0"));
  TRY_VOID(add(conn, "provider_endpoints", "added_at", "INTEGER"));
  TRY_VOID(add(conn, "mcp_servers", "description", "TEXT"));
  TRY_VOID(add(conn, "mcp_servers", "homepage", "TEXT"));
  TRY_VOID(add(conn, "mcp_servers", "docs", "TEXT"));
  TRY_VOID(add(conn, "mcp_servers", "tags", "TEXT NOT NULL DEFAULT '[]'"));
  TRY_VOID(add(conn, "mcp_servers", "enabled_codex", kFlagDefinition));
  TRY_VOID(add(conn, "mcp_servers", "enabled_gemini", kFlagDefinition));
  TRY_VOID(add(conn, "prompts", "description", "TEXT"));
  TRY_VOID(add(conn, "prompts", "enabled", "BOOLEAN NOT NULL DEFAULT 1"));
  TRY_VOID(add(conn, "prompts", "created_at", "INTEGER"));
  TRY_VOID(add(conn, "prompts", "updated_at", "INTEGER"));
  TRY_VOID(add(conn, "skills", "installed_at", "INTEGER NOT NULL DEFAULT 0"));
  TRY_VOID(add(conn, "skill_repos", "branch", "TEXT NOT NULL DEFAULT 'main'"));
  TRY_VOID(add(conn, "skill_repos", "enabled", "BOOLEAN NOT NULL DEFAULT 1"));
  return {};
}

// The order inside this step matters: the provider columns come before the queue membership that
// is kept on provider rows, the price table before its refill, and the proxy_config columns before
// that table is turned into per-app rows.
Status step_1(Connection& conn) {
  info("迁移数据库从 v1 到 v2（添加使用统计表和完整字段，重构 skills 表）");
  TRY_VOID(add(conn, "providers", "cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"));
  TRY_VOID(add(conn, "providers", "limit_daily_usd", "TEXT"));
  TRY_VOID(add(conn, "providers", "limit_monthly_usd", "TEXT"));
  TRY_VOID(add(conn, "providers", "provider_type", "TEXT"));
  TRY_VOID(add(conn, "providers", "in_failover_queue", "BOOLEAN NOT NULL DEFAULT 0"));
  if (TRY(table_exists(conn, "proxy_config"))) {
    TRY_VOID(add(conn, "proxy_config", "proxy_enabled", "INTEGER NOT NULL DEFAULT 0"));
    TRY_VOID(add(conn, "proxy_config", "listen_address", "TEXT NOT NULL DEFAULT '127.0.0.1'"));
    TRY_VOID(add(conn, "proxy_config", "listen_port", "INTEGER NOT NULL DEFAULT 15721"));
    TRY_VOID(add(conn, "proxy_config", "enable_logging", "INTEGER NOT NULL DEFAULT 1"));
    TRY_VOID(
        add(conn, "proxy_config", "streaming_first_byte_timeout", "INTEGER NOT NULL DEFAULT 60"));
    TRY_VOID(add(conn, "proxy_config", "streaming_idle_timeout", "INTEGER NOT NULL DEFAULT 120"));
    TRY_VOID(add(conn, "proxy_config", "non_streaming_timeout", "INTEGER NOT NULL DEFAULT 600"));
  }
  // The queue's membership is kept on the provider rows before the legacy table goes.
  TRY_VOID(carry_failover_queue_membership(conn));
  TRY_VOID(exec_or(conn, "DROP INDEX IF EXISTS idx_failover_queue_order",
                   "删除 failover_queue 索引失败"));
  TRY_VOID(exec_or(conn, "DROP TABLE IF EXISTS failover_queue", "删除 failover_queue 表失败"));
  // Has to follow the column additions above, since an index can only be created on columns that
  // exist.
  TRY_VOID(exec_or(conn, schema_sql::kProvidersFailoverIndex, "创建 failover 索引失败"));
  TRY_VOID(conn.execute_batch(schema_sql::kProxyRequestLogsV2));
  // These additions follow the batch for the log table, so that a log table from before this step
  // gains whichever of the columns it lacks.
  TRY_VOID(add(conn, "proxy_request_logs", "provider_type", "TEXT"));
  TRY_VOID(add(conn, "proxy_request_logs", "is_streaming", "INTEGER NOT NULL DEFAULT 0"));
  TRY_VOID(add(conn, "proxy_request_logs", "cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"));
  TRY_VOID(add(conn, "proxy_request_logs", "first_token_ms", "INTEGER"));
  TRY_VOID(add(conn, "proxy_request_logs", "duration_ms", "INTEGER"));
  TRY_VOID(conn.execute_batch(schema_sql::kModelPricing));
  TRY_VOID(refill_model_pricing(conn));
  TRY_VOID(migrate_skills_v1_to_v2(conn));
  TRY_VOID(migrate_proxy_config_to_per_app_rows(conn));
  return {};
}

Status step_2(Connection& conn) {
  info("迁移数据库从 v2 到 v3（Skills 统一管理架构）");
  return migrate_skills_v2_to_v3(conn);
}

Status step_3(Connection& conn) {
  info("迁移数据库从 v3 到 v4（OpenCode 支持）");
  TRY_VOID(add(conn, "mcp_servers", "enabled_opencode", kFlagDefinition));
  TRY_VOID(add(conn, "skills", "enabled_opencode", kFlagDefinition));
  info("v3 -> v4 迁移完成：已添加 OpenCode 支持");
  return {};
}

Status step_4(Connection& conn) {
  info("迁移数据库从 v4 到 v5（计费模式支持）");
  TRY_VOID(
      add_if_table(conn, "proxy_config", "default_cost_multiplier", "TEXT NOT NULL DEFAULT '1'"));
  TRY_VOID(add_if_table(conn, "proxy_config", "pricing_model_source",
                        "TEXT NOT NULL DEFAULT 'response'"));
  TRY_VOID(add_if_table(conn, "proxy_request_logs", "request_model", "TEXT"));
  info("v4 -> v5 迁移完成：已添加计费模式与请求模型字段");
  return {};
}

Status step_5(Connection& conn) {
  info("迁移数据库从 v5 到 v6（使用量聚合表 + Copilot 模板类型统一）");
  // Creates the roll-up table in its version 6 form. Step 10 later rebuilds it to keep the model
  // columns, so a change to the current form belongs in a later step and not here.
  TRY_VOID(exec_or(conn, schema_sql::kUsageDailyRollupsV6, "创建 usage_daily_rollups 表失败"));
  TRY_VOID(rename_copilot_usage_template(conn));
  info("v5 -> v6 迁移完成：已添加使用量日聚合表，统一 copilot 模板类型");
  return {};
}

Status step_6(Connection& conn) {
  info("迁移数据库从 v6 到 v7（Skills 更新检测支持）");
  TRY_VOID(add_if_table(conn, "skills", "content_hash", "TEXT"));
  TRY_VOID(add_if_table(conn, "skills", "updated_at", "INTEGER NOT NULL DEFAULT 0"));
  info("v6 -> v7 迁移完成：已添加 content_hash 和 updated_at 列");
  return {};
}

Status step_7(Connection& conn) {
  info("迁移数据库从 v7 到 v8（会话日志使用追踪 + 修正模型定价）");
  if (TRY(table_exists(conn, "proxy_request_logs"))) {
    // Rows written before this column existed are all marked as proxy traffic, the same meaning
    // the usage queries give to a null data_source.
    TRY_VOID(add(conn, "proxy_request_logs", "data_source", "TEXT NOT NULL DEFAULT 'proxy'"));
    // Runs after the column is added so that the indexes may refer to it.
    TRY_VOID(ensure_request_log_indexes(conn));
  }
  TRY_VOID(exec_or(conn, schema_sql::kSessionLogSyncV8, "创建 session_log_sync 表失败"));
  // On a file that climbs further, these corrections do not last: step 8 empties the price table
  // and fills it again from the seed rows.
  if (TRY(table_exists(conn, "model_pricing"))) {
    TRY_VOID(apply_model_pricing_corrections_v8(conn));
  }
  info("v7 -> v8 迁移完成：data_source 列、session_log_sync 表、修正 13 个模型定价");
  return {};
}

Status step_8(Connection& conn) {
  info("迁移数据库从 v8 到 v9（全面补充模型定价）");
  // Step 7 accepts a file without this table, so it is created here before the refill deletes from
  // it.
  TRY_VOID(exec_or(conn, schema_sql::kModelPricing, "创建 model_pricing 表失败"));
  TRY_VOID(refill_model_pricing(conn));
  info("v8 -> v9 迁移完成：已刷新全部模型定价数据");
  return {};
}

Status step_9(Connection& conn) {
  info("迁移数据库从 v9 到 v10（添加 Hermes Agent 支持）");
  TRY_VOID(add(conn, "mcp_servers", "enabled_hermes", kFlagDefinition));
  TRY_VOID(add_if_table(conn, "skills", "enabled_hermes", kFlagDefinition));
  info("v9 -> v10 迁移完成：已添加 Hermes Agent 支持");
  return {};
}

Status step_10(Connection& conn) {
  info("迁移数据库从 v10 到 v11（usage_daily_rollups 保留 request_model 维度）");
  TRY_VOID(add_if_table(conn, "proxy_request_logs", "pricing_model", "TEXT"));
  if (TRY(table_exists(conn, "usage_daily_rollups"))) {
    // The rebuild's error is wrapped to name the version step. A file without the roll-up table
    // skips the rebuild and still moves on to version 11.
    if (auto st = rebuild_usage_daily_rollups_with_models(conn); !st) {
      return fail(AppError::database(
          fmt::format("v10 -> v11 重建 usage_daily_rollups 失败: {}", st.error().text)));
    }
    info("v10 -> v11 迁移完成：usage_daily_rollups 已保留 request_model/pricing_model 维度");
  } else {
    info("v10 -> v11：usage_daily_rollups 不存在，跳过重建");
  }
  return {};
}

Status step_11(Connection& conn) {
  info("迁移数据库从 v11 到 v12（添加项目 Profiles 表）");
  return exec_or(conn, schema_sql::kProfiles, "v11 -> v12 创建 profiles 表失败");
}

Status step_12(Connection& conn) {
  info("迁移数据库从 v12 到 v13（记录输入 token 缓存语义）");
  // Existing rows get 0, which the usage queries treat as a case of its own beside 1 and 2, so old
  // and new rows can be told apart when cached tokens are subtracted.
  TRY_VOID(add_if_table(conn, "proxy_request_logs", "input_token_semantics",
                        "INTEGER NOT NULL DEFAULT 0"));
  TRY_VOID(add_if_table(conn, "usage_daily_rollups", "input_token_semantics",
                        "INTEGER NOT NULL DEFAULT 0"));
  return {};
}

Status step_13(Connection& conn) {
  info("迁移数据库从 v13 到 v14（添加 Grok Build 代理配置）");
  // Rebuilds the table for the new app, where the other app steps merely add a flag column. Step
  // 29 does the same for "agy".
  return rebuild_proxy_config_for_app(conn, "grokbuild");
}

Status step_14(Connection& conn) {
  info("迁移数据库从 v14 到 v15（Skills/MCP 添加 Grok Build 支持）");
  return add_flags_to_both(conn, {"enabled_grokbuild"});
}

// Step 15 with the caller's reset, when it gave one.
Status codex_usage_step(Connection& conn, const CodexUsageReset& reset) {
  info("迁移数据库从 v15 到 v16（重建 Codex 会话用量）");
  // An empty function object tests as false, which selects the built-in reset.
  if (reset) {
    return reset(conn);
  }
  return reset_codex_session_usage_rows(conn);
}

// Fills slot 15 so that the table has no gap. migrate_steps goes past this entry at version 15,
// because the table's signature has no room for the caller's reset.
Status step_15(Connection& conn) { return codex_usage_step(conn, {}); }

Status step_16(Connection& conn) {
  info("迁移数据库从 v16 到 v17（添加会话用量持久去重账本）");
  // Table and index are joined with ";" into one batch, the table first because the index needs
  // it. A failure in either gives the same message.
  const std::string batch =
      fmt::format("{};\n{};", schema_sql::kSessionUsageDedup, schema_sql::kSessionUsageDedupIndex);
  return exec_or(conn, batch, "创建会话用量去重账本失败");
}

Status step_17(Connection& conn) {
  info("迁移数据库从 v17 到 v18（会话日志字节游标列）");
  // Both columns are nullable without a default, so sync rows from earlier versions hold null here
  // and not a position of 0.
  TRY_VOID(add_if_table(conn, "session_log_sync", "last_byte_offset", "INTEGER"));
  TRY_VOID(add_if_table(conn, "session_log_sync", "last_tail_fingerprint", "INTEGER"));
  return {};
}

Status step_18(Connection& conn) { return add_flags_to_both(conn, {"enabled_mcode"}); }

Status step_19(Connection& conn) {
  info("迁移数据库从 v19 到 v20（MCP 添加 Pi 支持）");
  return add_if_table(conn, "mcp_servers", "enabled_pi", kFlagDefinition);
}

Status step_20(Connection& conn) { return add_flags_to_both(conn, {"enabled_agy"}); }
Status step_21(Connection& conn) { return add_flags_to_both(conn, {"enabled_kimi"}); }
Status step_22(Connection& conn) {
  return add_if_table(conn, "mcp_servers", "enabled_omp", kFlagDefinition);
}

Status step_23(Connection& conn) {
  TRY_VOID(add_flags_to_both(conn, {"enabled_dsh"}));
  // Null for existing rows, as with the cursor columns of step 17.
  return add_if_table(conn, "session_log_sync", "parser_state", "TEXT");
}

Status step_24(Connection& conn) { return add_flags_to_both(conn, {"enabled_copilot"}); }

// Repeats columns that steps 22 to 24 add. For a file that climbed through those steps only
// enabled_workbuddy is new; the repeats fill gaps in a file that carries this version number
// without them.
Status step_25(Connection& conn) {
  TRY_VOID(add_if_table(conn, "mcp_servers", "enabled_omp", kFlagDefinition));
  return add_flags_to_both(conn, {"enabled_dsh", "enabled_copilot", "enabled_workbuddy"});
}

Status step_26(Connection& conn) { return ensure_skill_repo_host_columns(conn); }

// Repeats the columns of steps 22 to 26 in the same way as step 25 does. After a full climb only
// enabled_codebuddy is new.
Status step_27(Connection& conn) {
  info("迁移数据库从 v27 到 v28（MCP/Skills 添加 CodeBuddy 支持）");
  TRY_VOID(add_if_table(conn, "mcp_servers", "enabled_omp", kFlagDefinition));
  TRY_VOID(add_flags_to_both(
      conn, {"enabled_dsh", "enabled_copilot", "enabled_workbuddy", "enabled_codebuddy"}));
  return ensure_skill_repo_host_columns(conn);
}

Status step_28(Connection& conn) {
  info("迁移数据库从 v28 到 v29（MCP/Skills 添加 ZCode 支持）");
  return add_flags_to_both(conn, {"enabled_zcode"});
}

Status step_29(Connection& conn) {
  info("迁移数据库从 v29 到 v30（添加 Antigravity 代理配置）");
  // Same rebuild as step 13, here with the row key "agy" for the app that the log line calls
  // Antigravity.
  return rebuild_proxy_config_for_app(conn, "agy");
}

Status step_30(Connection& conn) {
  info("迁移数据库从 v30 到 v31（MCP/Skills 添加 Qoder CLI 支持）");
  return add_flags_to_both(conn, {"enabled_qoder"});
}

using Step = Status (*)(Connection&);
// The index is the stored version: entry 30 takes a file from 30 to 31. A new step goes at the end
// together with a raised kCurrentSchemaVersion. Raising the constant alone still compiles, but
// leaves a null pointer in the last slot.
constexpr std::array<Step, kCurrentSchemaVersion> kSteps = {
    step_0,  step_1,  step_2,  step_3,  step_4,  step_5,  step_6,  step_7,
    step_8,  step_9,  step_10, step_11, step_12, step_13, step_14, step_15,
    step_16, step_17, step_18, step_19, step_20, step_21, step_22, step_23,
    step_24, step_25, step_26, step_27, step_28, step_29, step_30,
};

// ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE is needed to close
// it. Both results are ignored because the caller already has the error worth reporting.
void rollback_migration(Connection& conn) {
  (void)conn.execute_batch("ROLLBACK TO schema_migration;");
  (void)conn.execute_batch("RELEASE schema_migration;");
}

// ---- Codex session usage reset ---------------------------------------------------------------

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the form only: 36 characters in groups of 8, 4, 4, 4 and 12 hex digits with dashes at 8,
// 13, 18 and 23. Upper and lower case are both accepted.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') {
        return false;
      }
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_rollout_file_name(std::string_view name) {
  constexpr std::string_view kZst = ".zst";
  if (name.ends_with(".jsonl.zst")) {
    // Only ".zst" is cut off, so that a compressed log is judged by the same ".jsonl" rule as a
    // plain one.
    name.remove_suffix(kZst.size());
  }
  constexpr std::string_view kPrefix = "rollout-";
  constexpr std::string_view kSuffix = ".jsonl";
  // The shortest accepted name has 8 + 6 + 36 = 50 characters. The length test keeps the prefix
  // from overlapping the UUID and the subtraction below from wrapping around.
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
      name.size() < kPrefix.size() + kSuffix.size() + 36) {
    return false;
  }
  // The UUID is taken from the end, so whatever stands between the prefix and it is not checked.
  // For a name of 70 characters it starts at 70 - 6 - 36 = 28.
  return is_uuid(name.substr(name.size() - kSuffix.size() - 36, 36));
}

}  // namespace

// Judges the text of the path alone, without touching the disk, so it also works for logs that
// have since been deleted.
bool is_codex_rollout_log_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Runs one position past the end so that the last segment is stored too. Both slashes separate,
  // so "a\sessions/x" gives "a", "sessions" and "x".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      segments.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (segments.empty() || !is_rollout_file_name(segments.back())) {
    return false;
  }
  // A path under <codex dir>/sessions or <codex dir>/archived_sessions always has one of these
  // segments, so the segment test covers the configured directory and copies elsewhere alike.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // A whole segment has to match, with the same case; "sessions-old" does not count. The file
    // name itself is not tested, as the loop stops before the last segment.
    if (segments[i] == "sessions" || segments[i] == "archived_sessions") {
      return true;
    }
  }
  return false;
}

// Removes the detail rows, the daily sums and the sync cursors of Codex sessions together. If the
// cursors stayed, the logs would still count as read although their usage is gone. Each part is
// guarded by a column test, so a file lacking the table or column skips just that part.
Status reset_codex_session_usage_rows(Connection& conn) {
  if (TRY(column_exists(conn, "proxy_request_logs", "data_source"))) {
    TRY_VOID(exec_or(conn, "DELETE FROM proxy_request_logs WHERE data_source = 'codex_session'",
                     "清理 Codex 会话明细失败"));
  }
  if (TRY(column_exists(conn, "usage_daily_rollups", "provider_id"))) {
    TRY_VOID(exec_or(conn, "DELETE FROM usage_daily_rollups WHERE provider_id = '_codex_session'",
                     "清理 Codex 用量汇总失败"));
  }
  if (TRY(column_exists(conn, "session_log_sync", "file_path"))) {
    std::vector<std::string> paths;
    {
      // The paths are collected first and the statement is closed with this block before anything
      // is deleted, since SQLite does not define whether a running scan sees rows changed in the
      // table it reads.
      auto stmt = conn.prepare("SELECT file_path FROM session_log_sync");
      if (!stmt) {
        return fail(
            AppError::database(fmt::format("查询会话同步 cursor 失败: {}", stmt.error().text)));
      }
      for (;;) {
        auto more = stmt->step();
        if (!more) {
          return fail(
              AppError::database(fmt::format("读取会话同步 cursor 失败: {}", more.error().text)));
        }
        if (!*more) {
          break;
        }
        auto path = stmt->row().get_text(0);
        if (!path) {
          return fail(
              AppError::database(fmt::format("解析会话同步 cursor 失败: {}", path.error().text)));
        }
        // The path rule is C++ code and not an SQL condition, which is why every path is read;
        // cursors of other tools' logs stay.
        if (is_codex_rollout_log_path(*path)) {
          paths.push_back(std::move(*path));
        }
      }
    }
    for (const std::string& path : paths) {
      if (auto st = conn.execute("DELETE FROM session_log_sync WHERE file_path = ?1", {path});
          !st) {
        return fail(
            AppError::database(fmt::format("清理 Codex 同步 cursor 失败: {}", st.error().text)));
      }
    }
  }
  return {};
}

// Runs one step per round until the stored version is current. A version that is already current
// or higher returns success without any change; refusing a file that is too new is left to
// apply_migrations.
Status migrate_steps(Connection& conn, std::int32_t version, const CodexUsageReset& codex_reset) {
  std::int32_t v = version;
  for (;;) {
    if (v >= kCurrentSchemaVersion) {
      return {};
    }
    if (v < 0) {
      return fail(AppError::database(
          fmt::format("未知的数据库版本 {}，无法迁移到 {}", v, kCurrentSchemaVersion)));
    }
    if (v == 15) {
      TRY_VOID(codex_usage_step(conn, codex_reset));
    } else {
      TRY_VOID(kSteps[static_cast<std::size_t>(v)](conn));
    }
    // Written after the step has succeeded and then read back to choose the next one. From 29:
    // step 29 runs, 30 is stored, step 30 runs, 31 is stored, and the loop ends.
    TRY_VOID(set_user_version(conn, v + 1));
    v = TRY(user_version(conn));
  }
}

// A savepoint, unlike BEGIN, may also be opened inside a transaction that is already running. The
// version number is kept in the database file and is rolled back with the rest, so a failed climb
// leaves the old number along with the old tables.
Status apply_migrations(Connection& conn, const CodexUsageReset& codex_usage_reset) {
  if (auto st = conn.execute_batch("SAVEPOINT schema_migration;"); !st) {
    return fail(AppError::database(fmt::format("开启迁移 savepoint 失败: {}", st.error().text)));
  }
  auto version = user_version(conn);
  if (!version) {
    rollback_migration(conn);
    return fail(std::move(version.error()));
  }
  // Refused before any step runs, as this build does not know what a newer version changed.
  if (*version > kCurrentSchemaVersion) {
    rollback_migration(conn);
    return fail(AppError::database(
        fmt::format("数据库版本过新（{}），当前应用仅支持 {}，请升级应用后再尝试。", *version,
                    kCurrentSchemaVersion)));
  }
  if (auto st = migrate_steps(conn, *version, codex_usage_reset); !st) {
    rollback_migration(conn);
    return fail(std::move(st.error()));
  }
  if (auto st = conn.execute_batch("RELEASE schema_migration;"); !st) {
    return fail(AppError::database(fmt::format("提交迁移 savepoint 失败: {}", st.error().text)));
  }
  return {};
}

}  // namespace tallowby::database
