#include "database/table_rebuild.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "database/schema_sql.hpp"
#include "database/schema_utils.hpp"
#include "models/discovery_records.hpp"

namespace tallowby::database {
namespace {

AppError wrapped(std::string_view prefix, const AppError& e) {
  return AppError::database(fmt::format("{}: {}", prefix, e.text));
}

struct LegacySkillRow {
  std::string key;
  bool installed = false;
  std::int64_t installed_at = 0;
};

// Splits a first-layout key at its first ":" into (app type, directory); a key without one
// belongs to claude.
std::pair<std::string, std::string> split_legacy_skill_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) {
    return {"claude", std::string(key)};
  }
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

}  // namespace

std::string skill_repo_host_definition() {
  return fmt::format("TEXT NOT NULL DEFAULT '{}'", models::kDefaultSkillRepoHost);
}

Status migrate_skills_v1_to_v2(Connection& conn) {
  if (TRY(column_exists(conn, "skills", "enabled_claude")) ||
      TRY(column_exists(conn, "skills", "id"))) {
    TLOG_INFO(kSchemaLogTarget, "skills 表已经是 v3 结构，跳过 v1 -> v2 迁移");
    return {};
  }
  if (TRY(column_exists(conn, "skills", "app_type"))) {
    TLOG_INFO(kSchemaLogTarget, "skills 表已经包含 app_type 字段，跳过迁移");
    return {};
  }
  TLOG_INFO(kSchemaLogTarget, "开始迁移 skills 表...");
  TRY_VOID(exec_or(conn, "ALTER TABLE skills RENAME TO skills_old", "重命名旧 skills 表失败"));
  TRY_VOID(exec_or(conn, schema_sql::kSkillsV2, "创建新 skills 表失败"));

  std::vector<LegacySkillRow> rows;
  {
    auto stmt = conn.prepare("SELECT key, installed, installed_at FROM skills_old");
    if (!stmt) {
      return fail(wrapped("查询旧 skills 数据失败", stmt.error()));
    }
    for (;;) {
      auto more = stmt->step();
      if (!more) {
        return fail(wrapped("读取旧 skills 数据失败", more.error()));
      }
      if (!*more) {
        break;
      }
      const Row r = stmt->row();
      auto key = r.get_text(0);
      auto installed = key ? r.get_bool(1) : Result<bool>(fail(key.error()));
      auto at = installed ? r.get_i64(2) : Result<std::int64_t>(fail(installed.error()));
      if (!at) {
        return fail(wrapped("解析旧 skills 数据失败", at.error()));
      }
      rows.push_back({std::move(*key), *installed, *at});
    }
  }

  // Two legacy keys can name the same skill ("reviewer" and "claude:reviewer"); they become one
  // row rather than failing the whole migration on the primary key.
  auto insert = conn.prepare(
      "INSERT INTO skills (directory, app_type, installed, installed_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(directory, app_type) DO UPDATE SET "
      "installed = MAX(installed, excluded.installed), "
      "installed_at = MAX(installed_at, excluded.installed_at)");
  if (!insert) {
    return fail(wrapped("创建新 skills 表失败", insert.error()));
  }
  for (const LegacySkillRow& row : rows) {
    auto [app, directory] = split_legacy_skill_key(row.key);
    auto changed = insert->execute({directory, app, row.installed, row.installed_at});
    if (!changed) {
      return fail(AppError::database(
          fmt::format("迁移 skill {} 到新表失败: {}", row.key, changed.error().text)));
    }
  }
  insert = Statement();  // no statement may stay open on the table being dropped
  TRY_VOID(exec_or(conn, "DROP TABLE skills_old", "删除旧 skills 表失败"));
  TLOG_INFO(kSchemaLogTarget, "skills 表迁移完成，共迁移 {} 条记录", rows.size());
  return {};
}

Status migrate_skills_v2_to_v3(Connection& conn) {
  if (TRY(column_exists(conn, "skills", "enabled_claude"))) {
    TLOG_INFO(kSchemaLogTarget, "skills 表已经是 v3 结构，跳过迁移");
    return {};
  }
  TLOG_INFO(kSchemaLogTarget, "开始迁移 skills 表到 v3 结构（统一管理架构）...");
  const std::int64_t count = conn.query_i64("SELECT COUNT(*) FROM skills").value_or(0);
  TLOG_INFO(kSchemaLogTarget, "旧 skills 表有 {} 条记录", count);

  json::Value snapshot = json::Value::array();
  {
    auto stmt = conn.prepare(
        "SELECT directory, app_type FROM skills\n"
        "WHERE installed = 1");
    if (!stmt) {
      return fail(wrapped("查询旧 skills 快照失败", stmt.error()));
    }
    for (;;) {
      auto more = stmt->step();
      if (!more) {
        return fail(wrapped("读取旧 skills 快照失败", more.error()));
      }
      if (!*more) {
        break;
      }
      const Row r = stmt->row();
      auto directory = r.get_text(0);
      auto app = directory ? r.get_text(1) : Result<std::string>(fail(directory.error()));
      if (!app) {
        return fail(wrapped("解析旧 skills 快照失败", app.error()));
      }
      json::Value item = json::Value::object();
      item["directory"] = std::move(*directory);
      item["app_type"] = std::move(*app);
      snapshot.push_back(std::move(item));
    }
  }
  std::string text;
  try {
    text = json::dump_compact(snapshot);
  } catch (const std::exception& e) {
    return fail(AppError::database(fmt::format("序列化旧 skills 快照失败: {}", e.what())));
  }

  // The old rows are dropped below; the snapshot is the only record of them, so failing to
  // store it fails the step (the caller's savepoint keeps the old table).
  if (auto st = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES "
                             "('skills_ssot_migration_pending', 'true')");
      !st) {
    return fail(wrapped("保存旧 skills 快照失败", st.error()));
  }
  if (auto st = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES "
                             "('skills_ssot_migration_snapshot', ?1)",
                             {text});
      !st) {
    return fail(wrapped("保存旧 skills 快照失败", st.error()));
  }

  TRY_VOID(exec_or(conn, "DROP TABLE IF EXISTS skills", "删除旧 skills 表失败"));
  TRY_VOID(exec_or(conn, schema_sql::kSkillsV3Initial, "创建新 skills 表失败"));
  TLOG_INFO(kSchemaLogTarget,
            "skills 表已迁移到 v3 "
            "结构。\n注意：旧的安装记录已清除，首次启动时将自动扫描文件系统重建数据。");
  return {};
}

bool read_legacy_bool_setting(Connection& conn, std::string_view key) {
  auto v = conn.query_row_optional("SELECT value FROM settings WHERE key = ?", {key},
                                   [](const Row& r) { return r.get_text(0); });
  if (!v || !*v) {
    return false;
  }
  return **v == "1" || **v == "true";
}

Status migrate_proxy_config_to_per_app_rows(Connection& conn) {
  if (!TRY(table_exists(conn, "proxy_config"))) {
    return {};
  }
  if (TRY(column_exists(conn, "proxy_config", "app_type"))) {
    TLOG_INFO(kSchemaLogTarget, "proxy_config 已经是三行结构，跳过迁移");
    return {};
  }

  struct LegacyProxy {
    std::string listen_address = "127.0.0.1";
    std::int64_t listen_port = 5000;
    std::int64_t max_retries = 3;
    std::int64_t enable_logging = 1;
    std::int64_t first_byte = 30;
    std::int64_t idle = 60;
    std::int64_t non_streaming = 300;
  };
  auto legacy = conn.query_row_optional(
      "SELECT listen_address, listen_port, max_retries, enable_logging, "
      "streaming_first_byte_timeout, streaming_idle_timeout, non_streaming_timeout "
      "FROM proxy_config WHERE id = 1",
      {}, [](const Row& r) -> Result<LegacyProxy> {
        LegacyProxy p;
        p.listen_address = TRY(r.get_text(0));
        p.listen_port = TRY(r.get_i64(1));
        p.max_retries = TRY(r.get_i64(2));
        p.enable_logging = TRY(r.get_i64(3));
        p.first_byte = TRY(r.get_i64(4));
        p.idle = TRY(r.get_i64(5));
        p.non_streaming = TRY(r.get_i64(6));
        return p;
      });
  const LegacyProxy proxy = legacy && *legacy ? **legacy : LegacyProxy{};

  struct LegacyBreaker {
    std::int64_t failure = 5;
    std::int64_t success = 2;
    std::int64_t timeout = 60;
    double error_rate = 0.5;
    std::int64_t min_requests = 10;
  };
  // Without the table the prepare fails, which selects the fallback values too.
  auto breaker_row = conn.query_row_optional(
      "SELECT failure_threshold, success_threshold, timeout_seconds, error_rate_threshold, "
      "min_requests FROM circuit_breaker_config WHERE id = 1",
      {}, [](const Row& r) -> Result<LegacyBreaker> {
        LegacyBreaker b;
        b.failure = TRY(r.get_i64(0));
        b.success = TRY(r.get_i64(1));
        b.timeout = TRY(r.get_i64(2));
        b.error_rate = TRY(r.get_f64(3));
        b.min_requests = TRY(r.get_i64(4));
        return b;
      });
  const LegacyBreaker breaker = breaker_row && *breaker_row ? **breaker_row : LegacyBreaker{};

  const bool claude_takeover = read_legacy_bool_setting(conn, "proxy_takeover_claude");
  const bool claude_failover = read_legacy_bool_setting(conn, "auto_failover_enabled_claude");
  const bool codex_takeover = read_legacy_bool_setting(conn, "proxy_takeover_codex");
  const bool codex_failover = read_legacy_bool_setting(conn, "auto_failover_enabled_codex");
  const bool gemini_takeover = read_legacy_bool_setting(conn, "proxy_takeover_gemini");
  const bool gemini_failover = read_legacy_bool_setting(conn, "auto_failover_enabled_gemini");

  TRY_VOID(conn.execute_batch("DROP TABLE IF EXISTS proxy_config_new"));
  TRY_VOID(conn.execute_batch(schema_sql::proxy_config_full("proxy_config_new")));

  struct NewRow {
    std::string_view app;
    bool enabled;
    bool failover;
    std::int64_t max_retries;
    std::int64_t first_byte;
    std::int64_t idle;
    std::int64_t failure;
    std::int64_t success;
    std::int64_t timeout;
    double error_rate;
    std::int64_t min_requests;
  };
  const std::array<NewRow, 4> rows = {{
      {"claude", claude_takeover, claude_failover, 6, 45, 90, 8, 3, 90, 0.6, 15},
      {"codex", codex_takeover, codex_failover, 3, proxy.first_byte, proxy.idle, breaker.failure,
       breaker.success, breaker.timeout, breaker.error_rate, breaker.min_requests},
      {"gemini", gemini_takeover, gemini_failover, 5, proxy.first_byte, proxy.idle, breaker.failure,
       breaker.success, breaker.timeout, breaker.error_rate, breaker.min_requests},
      {"grokbuild", false, false, 3, proxy.first_byte, proxy.idle, breaker.failure, breaker.success,
       breaker.timeout, breaker.error_rate, breaker.min_requests},
  }};
  {
    auto insert = conn.prepare(
        "INSERT INTO proxy_config_new (app_type, proxy_enabled, listen_address, listen_port, "
        "enable_logging, enabled, auto_failover_enabled, max_retries, "
        "streaming_first_byte_timeout, streaming_idle_timeout, non_streaming_timeout, "
        "circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
        "circuit_error_rate_threshold, circuit_min_requests) "
        "VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    for (const NewRow& row : rows) {
      if (!insert) {
        return fail(
            AppError::database(fmt::format("插入 {} 配置失败: {}", row.app, insert.error().text)));
      }
      auto done = insert->execute({row.app, proxy.listen_address, proxy.listen_port,
                                   proxy.enable_logging, row.enabled, row.failover, row.max_retries,
                                   row.first_byte, row.idle, proxy.non_streaming, row.failure,
                                   row.success, row.timeout, row.error_rate, row.min_requests});
      if (!done) {
        return fail(
            AppError::database(fmt::format("插入 {} 配置失败: {}", row.app, done.error().text)));
      }
    }
  }
  conn.flush_statement_cache();  // cached reads of the old table must not pin it
  TRY_VOID(conn.execute_batch("DROP TABLE IF EXISTS proxy_config"));
  TRY_VOID(conn.execute_batch("ALTER TABLE proxy_config_new RENAME TO proxy_config"));
  TRY_VOID(conn.execute_batch("DROP TABLE IF EXISTS circuit_breaker_config"));
  TRY_VOID(conn.execute_batch("DELETE FROM settings WHERE key LIKE 'proxy_takeover_%'"));
  TRY_VOID(conn.execute_batch("DELETE FROM settings WHERE key LIKE 'auto_failover_enabled_%'"));
  TLOG_INFO(kSchemaLogTarget, "proxy_config 已迁移为三行结构");
  return {};
}

Status rebuild_proxy_config_for_app(Connection& conn, std::string_view app) {
  if (!TRY(table_exists(conn, "proxy_config"))) {
    return {};
  }
  TRY_VOID(conn.execute_batch("DROP TABLE IF EXISTS proxy_config_v14"));
  TRY_VOID(conn.execute_batch(schema_sql::proxy_config_full("proxy_config_v14")));

  struct Column {
    std::string_view name;
    std::string_view fallback;
  };
  static constexpr std::array<Column, 21> kColumns = {{
      {"app_type", "'claude'"},
      {"proxy_enabled", "0"},
      {"listen_address", "'127.0.0.1'"},
      {"listen_port", "15721"},
      {"enable_logging", "1"},
      {"enabled", "0"},
      {"auto_failover_enabled", "0"},
      {"max_retries", "3"},
      {"streaming_first_byte_timeout", "60"},
      {"streaming_idle_timeout", "120"},
      {"non_streaming_timeout", "600"},
      {"circuit_failure_threshold", "4"},
      {"circuit_success_threshold", "2"},
      {"circuit_timeout_seconds", "60"},
      {"circuit_error_rate_threshold", "0.6"},
      {"circuit_min_requests", "10"},
      {"default_cost_multiplier", "'1'"},
      {"pricing_model_source", "'response'"},
      {"live_takeover_active", "0"},
      {"created_at", "datetime('now')"},
      {"updated_at", "datetime('now')"},
  }};
  std::string names;
  std::string select;
  for (const Column& c : kColumns) {
    if (!names.empty()) {
      names += ", ";
      select += ", ";
    }
    names += c.name;
    if (TRY(column_exists(conn, "proxy_config", c.name))) {
      select += quote_identifier(c.name);
    } else {
      select += c.fallback;
    }
  }
  TRY_VOID(conn.execute_batch(
      fmt::format("INSERT INTO proxy_config_v14 ({}) SELECT {} FROM proxy_config", names, select)));
  conn.flush_statement_cache();
  TRY_VOID(conn.execute_batch("DROP TABLE proxy_config"));
  TRY_VOID(conn.execute_batch("ALTER TABLE proxy_config_v14 RENAME TO proxy_config"));
  TRY(conn.execute("INSERT OR IGNORE INTO proxy_config (app_type) VALUES (?1)", {app}));
  return {};
}

Status rename_copilot_usage_template(Connection& conn) {
  struct Rewrite {
    std::string meta;
    std::string id;
    std::string app_type;
  };
  std::vector<Rewrite> rewrites;
  {
    auto stmt = TRY(conn.prepare("SELECT id, app_type, meta FROM providers"));
    for (;;) {
      if (!TRY(stmt.step())) {
        break;
      }
      const Row r = stmt.row();
      std::string id = TRY(r.get_text(0));
      std::string app_type = TRY(r.get_text(1));
      std::optional<std::string> meta = TRY(r.get_opt_text(2));
      if (!meta) {
        continue;
      }
      auto doc = json::parse(*meta);
      if (!doc || !doc->is_object()) {
        continue;
      }
      auto script = doc->find("usage_script");
      if (script == doc->end() || !script->is_object()) {
        continue;
      }
      auto type = script->find("template_type");
      if (type == script->end() || !type->is_string() || type->get<std::string>() != "copilot") {
        continue;
      }
      *type = "github_copilot";
      std::string text;
      try {
        text = json::dump_compact(*doc);
      } catch (const std::exception& e) {
        return fail(AppError::json_serialize(e.what()));
      }
      rewrites.push_back({std::move(text), std::move(id), std::move(app_type)});
    }
  }
  for (const Rewrite& w : rewrites) {
    TRY(conn.execute("UPDATE providers SET meta = ?1 WHERE id = ?2 AND app_type = ?3",
                     {w.meta, w.id, w.app_type}));
  }
  return {};
}

Status rebuild_usage_daily_rollups_with_models(Connection& conn) {
  conn.flush_statement_cache();
  return conn.execute_batch(R"(ALTER TABLE usage_daily_rollups RENAME TO usage_daily_rollups_v10;
CREATE TABLE usage_daily_rollups (
    date TEXT NOT NULL,
    app_type TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    model TEXT NOT NULL,
    request_model TEXT NOT NULL DEFAULT '',
    pricing_model TEXT NOT NULL DEFAULT '',
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    total_cost_usd TEXT NOT NULL DEFAULT '0',
    avg_latency_ms INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (date, app_type, provider_id, model, request_model, pricing_model)
);
INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_model,
    pricing_model, request_count, success_count, input_tokens, output_tokens,
    cache_read_tokens, cache_creation_tokens, total_cost_usd, avg_latency_ms)
SELECT date, app_type, provider_id, model, '', '', request_count, success_count, input_tokens,
    output_tokens, cache_read_tokens, cache_creation_tokens, total_cost_usd, avg_latency_ms
FROM usage_daily_rollups_v10;
DROP TABLE usage_daily_rollups_v10;)");
}

Status ensure_skill_repo_host_columns(Connection& conn) {
  if (TRY(table_exists(conn, "skill_repos"))) {
    TRY(add_column_if_missing(conn, "skill_repos", "host", skill_repo_host_definition()));
  }
  if (TRY(table_exists(conn, "skills"))) {
    TRY(add_column_if_missing(conn, "skills", "repo_host", "TEXT"));
  }
  return {};
}

Status carry_failover_queue_membership(Connection& conn) {
  if (!TRY(table_exists(conn, "failover_queue")) ||
      !TRY(column_exists(conn, "failover_queue", "provider_id")) ||
      !TRY(column_exists(conn, "failover_queue", "app_type")) ||
      !TRY(column_exists(conn, "providers", "in_failover_queue"))) {
    return {};
  }
  const std::int64_t moved = TRY(conn.execute(
      "UPDATE providers SET in_failover_queue = 1 WHERE EXISTS (SELECT 1 FROM failover_queue q "
      "WHERE q.provider_id = providers.id AND q.app_type = providers.app_type)"));
  TLOG_INFO(kSchemaLogTarget, "failover_queue 中的 {} 个供应商已转为 in_failover_queue 标记",
            moved);
  return {};
}

}  // namespace tallowby::database
