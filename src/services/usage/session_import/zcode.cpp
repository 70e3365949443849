#include "services/usage/session_import/zcode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/decimal.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "proxy/usage/parser.hpp"
#include "services/usage/session_import/rows.hpp"
#include "services/usage/session_import/tool_db.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::services::usage::session_import {

namespace {

using database::Connection;
using database::SqlValue;
constexpr std::string_view kT = kLogTarget;

struct ZCodeUsageRow {
  std::string id;
  std::optional<std::string> provider_id, model_id;
  std::int64_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_creation = 0;
  std::optional<std::int64_t> duration_ms, first_token_ms;
  std::string status;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> session_id, error_type, error_code, error_message;
};

AppError db_error(std::string_view prefix, const AppError& e) {
  return AppError::database(std::string(prefix) + e.text);
}

Result<std::vector<ZCodeUsageRow>> read_zcode_model_usage(Connection& src) {
  std::set<std::string> columns;
  {
    auto stmt = src.prepare("PRAGMA table_info(model_usage)");
    if (!stmt) {
      return fail(db_error("读取 model_usage 列信息失败: ", stmt.error()));
    }
    for (;;) {
      auto more = stmt->step();
      if (!more) {
        return fail(db_error("遍历 model_usage 列信息失败: ", more.error()));
      }
      if (!*more) {
        break;
      }
      auto name = stmt->row().get_text(1);
      if (!name) {
        return fail(db_error("解码 model_usage 列名失败: ", name.error()));
      }
      columns.insert(*name);
    }
  }
  auto optional_column = [&](const char* name) {
    return columns.contains(name) ? std::string(name) : std::string("NULL");
  };
  const std::string sql = fmt::format(
      "SELECT id, provider_id, model_id, input_tokens, output_tokens, reasoning_tokens, "
      "cache_read_input_tokens, cache_creation_input_tokens, duration_ms, "
      "time_to_first_token_ms, status, started_at, session_id, {}, {}, {} FROM model_usage "
      "WHERE status IS NULL OR status != 'running'",
      optional_column("error_type"), optional_column("error_code"),
      optional_column("error_message"));
  auto stmt = src.prepare(sql);
  if (!stmt) {
    return fail(db_error("准备 model_usage 查询失败: ", stmt.error()));
  }
  std::vector<ZCodeUsageRow> rows;
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more) {
      return fail(db_error(first ? "查询 model_usage 失败: " : "读取 model_usage 行失败: ",
                           more.error()));
    }
    if (!*more) {
      return rows;
    }
    const database::Row r = stmt->row();
    auto read = [&]() -> Result<ZCodeUsageRow> {
      ZCodeUsageRow z;
      z.id = TRY(r.get_text(0));
      z.provider_id = TRY(r.get_opt_text(1));
      z.model_id = TRY(r.get_opt_text(2));
      z.input = TRY(r.get_opt_i64(3)).value_or(0);
      z.output = TRY(r.get_opt_i64(4)).value_or(0);
      z.reasoning = TRY(r.get_opt_i64(5)).value_or(0);
      z.cache_read = TRY(r.get_opt_i64(6)).value_or(0);
      z.cache_creation = TRY(r.get_opt_i64(7)).value_or(0);
      z.duration_ms = TRY(r.get_opt_i64(8));
      z.first_token_ms = TRY(r.get_opt_i64(9));
      z.status = TRY(r.get_opt_text(10)).value_or("completed");
      z.started_at = TRY(r.get_opt_i64(11));
      z.session_id = TRY(r.get_opt_text(12));
      z.error_type = TRY(r.get_opt_text(13));
      z.error_code = TRY(r.get_opt_text(14));
      z.error_message = TRY(r.get_opt_text(15));
      return z;
    };
    auto z = read();
    if (!z) {
      return fail(db_error("读取 model_usage 行失败: ", z.error()));
    }
    rows.push_back(std::move(*z));
  }
}

Result<bool> zcode_receipt_exists(Connection& conn, std::string_view request_id) {
  auto found = conn.query_row(
      "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND request_id = "
      "?2)",
      {"zcode_session", request_id}, [](const database::Row& r) { return r.get_bool(0); });
  if (!found) {
    return fail(db_error("查询 ZCode 去重台账失败: ", found.error()));
  }
  return *found;
}

Status record_zcode_dedup_receipt(Connection& conn, std::string_view request_id,
                                  std::string_view context) {
  auto done = conn.execute(
      "INSERT OR IGNORE INTO session_usage_dedup (data_source, request_id, semantic_id, "
      "has_entry_id) VALUES (?1, ?2, ?3, 1)",
      {"zcode_session", request_id, request_id});
  if (!done) {
    return fail(AppError::database(fmt::format("{}: {}", context, done.error().text)));
  }
  return {};
}

std::optional<std::string> zcode_error_message(const ZCodeUsageRow& z) {
  if (z.status == "completed") {
    return std::nullopt;
  }
  auto trimmed = [](const std::optional<std::string>& s) {
    return s ? std::string(core::trim_white_space(*s)) : std::string();
  };
  if (std::string m = trimmed(z.error_message); !m.empty()) {
    return m;
  }
  const std::string type = trimmed(z.error_type);
  const std::string code = trimmed(z.error_code);
  if (!type.empty() && !code.empty()) {
    return fmt::format("{} ({})", type, code);
  }
  if (!type.empty()) {
    return type;
  }
  if (!code.empty()) {
    return code;
  }
  return std::nullopt;
}

std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

Result<bool> import_zcode_row(Connection& conn, const ZCodeUsageRow& z,
                              const std::string& request_id, ModelPriceCache& prices) {
  const std::string model = z.model_id.value_or("unknown");
  const std::int64_t created_at =
      z.started_at && *z.started_at > 0 ? *z.started_at / 1000 : current_unix_secs();
  const std::int64_t fresh_input = std::max<std::int64_t>(
      0, z.input - z.cache_read - z.cache_creation);
  if (TRY(request_log_exists(conn, request_id))) {
    TRY_VOID(record_zcode_dedup_receipt(conn, request_id, "补写 ZCode 用量去重账本失败"));
    return false;
  }
  proxy::usage::TokenUsage u;
  u.input_tokens = clamp_u32(fresh_input);
  u.output_tokens = clamp_u32(z.output);
  u.cache_read_tokens = clamp_u32(z.cache_read);
  u.cache_creation_tokens = clamp_u32(z.cache_creation);
  const UsageCost c =
      cost_breakdown("zcode", u, cached_prices(conn, prices, model), core::Decimal::from_i64(1));
  const int status = z.status == "error" ? 500 : z.status == "cancelled" ? 499 : 200;
  const SqlValue params[] = {request_id,
                             z.provider_id.value_or("_zcode_session"),
                             "zcode",
                             model,
                             model,
                             fresh_input,
                             z.output,
                             z.cache_read,
                             z.cache_creation,
                             2,
                             c.input,
                             c.output,
                             c.cache_read,
                             c.cache_creation,
                             c.total,
                             z.duration_ms.value_or(0),
                             z.first_token_ms,
                             z.duration_ms,
                             status,
                             zcode_error_message(z),
                             z.session_id,
                             "zcode_session",
                             1,
                             "1.0",
                             created_at,
                             "zcode_session"};
  auto inserted = conn.execute(
      "INSERT OR IGNORE INTO proxy_request_logs (request_id, provider_id, app_type, model, "
      "request_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
      "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
      "cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, duration_ms, "
      "status_code, error_message, session_id, provider_type, is_streaming, cost_multiplier, "
      "created_at, data_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)",
      std::span<const SqlValue>(params));
  if (!inserted) {
    return fail(db_error("插入 ZCode 会话日志失败: ", inserted.error()));
  }
  TRY_VOID(record_zcode_dedup_receipt(conn, request_id, "写入 ZCode 用量去重账本失败"));
  return *inserted > 0;
}

// Steps 7 to 10 inside the transaction; the caller rolls back on an error.
Status import_rows(Connection& conn, const std::vector<ZCodeUsageRow>& rows, bool busy,
                   const std::string& key, std::int64_t change, SessionSyncResult& result) {
  ModelPriceCache prices;
  bool row_failed = false;
  for (const ZCodeUsageRow& z : rows) {
    if (z.status != "error" && z.input == 0 && z.output == 0 && z.reasoning == 0 &&
        z.cache_read == 0 && z.cache_creation == 0) {
      result.skipped += 1;
      continue;
    }
    const std::string request_id = fmt::format("zcode_session:{}", z.id);
    if (TRY(zcode_receipt_exists(conn, request_id))) {
      result.skipped += 1;
      continue;
    }
    if (auto st = conn.execute_batch("SAVEPOINT zcode_usage_row"); !st) {
      return fail(AppError::database(
          fmt::format("创建 ZCode 用量保存点失败 {}: {}", z.id, st.error().text)));
    }
    auto added = import_zcode_row(conn, z, request_id, prices);
    if (added) {
      if (auto st = conn.execute_batch("RELEASE zcode_usage_row"); !st) {
        return fail(AppError::database(
            fmt::format("提交 ZCode 用量保存点失败 {}: {}", z.id, st.error().text)));
      }
      (*added ? result.imported : result.skipped) += 1;
    } else {
      (void)conn.execute_batch("ROLLBACK TO zcode_usage_row");
      (void)conn.execute_batch("RELEASE zcode_usage_row");
      std::string text = fmt::format("ZCode 用量插入失败 {}: {}", z.id, added.error().display());
      TLOG_WARN(kT, "[ZCODE-SYNC] {}", text);
      result.errors.push_back(std::move(text));
      result.skipped += 1;
      row_failed = true;
    }
  }
  if (!row_failed && !busy) {
    TRY_VOID(save_line_cursor(conn, key, change, 0));
  }
  return {};
}

}  // namespace

Result<SessionSyncResult> sync_zcode_db(const database::Database& db,
                                        const std::filesystem::path& zcode_db,
                                        const CursorSnapshot& snapshot) {
  SessionSyncResult result;
  if (!modified_ns_of(zcode_db)) {
    return result;
  }
  const auto change = db_change_time_ns(zcode_db, "-wal");
  if (!change) {
    return fail(AppError::config("无法读取 ZCode db.sqlite 元数据: 无法访问文件"));
  }
  result.files_scanned = 1;
  const std::string key = zcode_db.string();
  if (auto it = snapshot.find(key); it != snapshot.end() && it->second.last_modified >= *change) {
    return result;
  }
  auto opened = database::Connection::open(zcode_db, {.read_only = true, .uri = false});
  if (!opened) {
    return fail(db_error("无法打开 ZCode db.sqlite: ", opened.error()));
  }
  Connection& src = *opened;
  src.set_busy_timeout(5000);
  if (auto st = src.execute_batch("PRAGMA query_only = ON"); !st) {
    return fail(db_error("无法打开 ZCode db.sqlite: ", st.error()));
  }
  auto has_table = src.query_row(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'model_usage')",
      {}, [](const database::Row& r) { return r.get_bool(0); });
  if (!has_table) {
    return fail(db_error("检查 model_usage 表失败: ", has_table.error()));
  }
  if (!*has_table) {
    TLOG_DEBUG(kT, "[ZCODE-SYNC] model_usage 表不存在，当前 ZCode 版本没有可导入的用量");
    return result;
  }
  auto running = src.query_row("SELECT EXISTS(SELECT 1 FROM model_usage WHERE status = 'running')",
                               {}, [](const database::Row& r) { return r.get_bool(0); });
  if (!running) {
    return fail(db_error("检查 ZCode 进行中请求失败: ", running.error()));
  }
  const bool busy = *running;
  if (busy) {
    result.deferred_files = 1;
  }
  const std::vector<ZCodeUsageRow> rows = TRY(read_zcode_model_usage(src));
  if (busy && rows.empty()) {
    return result;
  }
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  if (auto st = conn.execute_batch("BEGIN DEFERRED"); !st) {
    return fail(db_error("启动 ZCode 批量用量导入事务失败: ", st.error()));
  }
  if (auto st = import_rows(conn, rows, busy, key, *change, result); !st) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(std::move(st.error()));
  }
  if (auto st = conn.execute_batch("COMMIT"); !st) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(db_error("提交 ZCode 批量用量导入事务失败: ", st.error()));
  }
  if (result.imported > 0) {
    TLOG_INFO(kT, "[ZCODE-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条", result.imported, result.skipped);
  }
  return result;
}

Result<SessionSyncResult> sync_zcode_session_usage(const database::Database& db,
                                                   const CursorSnapshot& snapshot) {
  return sync_zcode_db(db, tools::zcode::get_zcode_db_path(), snapshot);
}

}  // namespace tallowby::services::usage::session_import
