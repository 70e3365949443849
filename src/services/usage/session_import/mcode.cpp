/*
 * Copies new rows of MCode's token-usage table into the request log, then adds their latency from
 * the recorded assistant messages. sync_mcode_db opens the runtime database read-only, locks the
 * app's connection and wraps the work in one transaction; import_in_transaction reads the rows
 * after the saved id, finds a model and a cost for each, and calls backfill_mcode_timing last.
 * Import and timing keep separate cursors in session_log_sync, because a duration may be found
 * later than its usage row. An error that reaches sync_mcode_db rolls back rows and cursors alike.
 */
#include "services/usage/session_import/mcode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "proxy/usage/parser.hpp"
#include "services/usage/session_import/rows.hpp"
#include "services/usage/session_import/tool_db.hpp"
#include "tools/mcode/mcode_config.hpp"

namespace tallowby::services::usage::session_import {

namespace {

using database::Connection;
using database::SqlValue;

// One usage row as read from the source. An empty model or cost sends the import to its fallbacks.
struct TokenRow {
  std::int64_t id = 0;
  std::string session_id;
  std::optional<std::string> model;
  std::int64_t ts = 0;
  std::uint32_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0;
  std::optional<double> cost;
};

AppError db_error(std::string_view prefix, const AppError& e) {
  return AppError::database(std::string(prefix) + e.text);
}

// A token count as MCode must have written it: an integer from 0 to 2^32 - 1.
Result<std::uint32_t> token_count(const database::Row& r, int i) {
  const auto v = TRY(r.get_i64(i));
  // -1 or 4294967296 becomes an error naming the column, where a bare cast would wrap it to a
  // plausible count. The import then skips that one row.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(AppError::database(
        fmt::format("column {} ({}) is out of range: {}", i, r.column_name(i), v)));
  }
  return static_cast<std::uint32_t>(v);
}

// last_line_offset holds a row id here, not a line number. last_modified is 0 on insert and left
// alone on update, since progress is judged by the id.
Status save_mcode_cursor(Connection& conn, std::string_view key, std::int64_t row_id) {
  auto done = conn.execute(
      "INSERT INTO session_log_sync (file_path, last_modified, last_line_offset, last_synced_at) "
      "VALUES (?1, 0, ?2, unixepoch()) ON CONFLICT(file_path) DO UPDATE SET last_line_offset = "
      "excluded.last_line_offset, last_synced_at = excluded.last_synced_at",
      {key, row_id});
  if (!done) {
    return fail(db_error("更新同步状态失败: ", done.error()));
  }
  return {};
}

Result<std::int64_t> read_mcode_cursor(Connection& conn, std::string_view key) {
  // MAX over no rows yields NULL, which COALESCE makes 0, so a first run needs no special case.
  auto v = conn.query_i64(
      "SELECT COALESCE(MAX(last_line_offset), 0) FROM session_log_sync WHERE file_path = ?1",
      {key});
  if (!v) {
    return fail(db_error("读取同步状态失败: ", v.error()));
  }
  return *v;
}

// Cuts at the first slash only: "a/b/c" becomes "b/c", and a name without a slash is kept.
std::string model_after_prefix(const std::string& model) {
  const auto slash = model.find('/');
  return slash == std::string::npos ? model : model.substr(slash + 1);
}

std::optional<std::string> nonblank(std::optional<std::string> s) {
  if (s && core::trim_white_space(*s).empty()) {
    return std::nullopt;
  }
  return s;
}

// assistant timestamps of the session's pi history to their models; first entry wins.
std::map<std::int64_t, std::string> history_map(Connection& src, const std::string& session) {
  std::map<std::int64_t, std::string> out;
  auto stmt = src.prepare(
      "SELECT json_extract(e.value, '$.timestamp'), json_extract(e.value, '$.model') FROM "
      "local_runtime_messages m, json_each(m.pi_history_json) e WHERE m.session_id = ?1 AND "
      "json_valid(m.pi_history_json) AND json_extract(e.value, '$.role') = 'assistant'");
  // Best effort: a failure here or in a later step returns what was gathered so far, since a
  // missing model must not stop the import.
  if (!stmt || !stmt->bind_all({session})) {
    return out;
  }
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) {
      return out;
    }
    const database::Row r = stmt->row();
    auto model = r.get_opt_text(1);
    if (!model || !nonblank(*model)) {
      continue;
    }
    double t = 0;
    if (r.type(0) == database::StorageClass::Integer) {
      t = static_cast<double>(r.int64(0));
      out.emplace(r.int64(0), **model);
      continue;
    }
    if (r.type(0) != database::StorageClass::Real) {
      continue;
    }
    t = r.real(0);
    if (!std::isfinite(t)) {
      continue;
    }
    // Converting a double outside the int64 range is undefined in C++, so such values are clamped.
    // Others lose their fraction: 1700.9 gives key 1700.
    std::int64_t key = 0;
    if (t >= 9.2233720368547758e18) {
      key = std::numeric_limits<std::int64_t>::max();
    } else if (t <= -9.2233720368547758e18) {
      key = std::numeric_limits<std::int64_t>::min();
    } else {
      key = static_cast<std::int64_t>(t);
    }
    out.emplace(key, **model);
  }
}

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fills latency_ms and first_token_ms of imported rows, from its own cursor up to highest, the
// last id the import has seen. It must run after the import, because it only updates rows that
// already exist.
Status backfill_mcode_timing(Connection& conn, Connection& src, const std::string& import_key,
                             std::int64_t highest) {
  auto tokens = src.prepare(
      "SELECT id, session_id, turn_id, ts, input_tokens, output_tokens FROM "
      "local_runtime_token_usage WHERE id > ?1 AND id <= ?2 ORDER BY id");
  // Picks the earliest assistant message of the same session, at or after the usage row's time,
  // with equal input and output counts. The turn must match too, unless the usage row has none.
  auto messages = src.prepare(
      "SELECT json_extract(data_json, '$.usage.request_duration_ms'), json_extract(data_json, "
      "'$.usage.decode_duration_ms') FROM local_runtime_message_rows WHERE session_id = ?1 AND "
      "role = 'assistant' AND (?2 IS NULL OR turn_id = ?2) AND created_at_ms >= ?3 AND "
      "json_extract(data_json, '$.usage.input_tokens') = ?4 AND json_extract(data_json, "
      "'$.usage.output_tokens') = ?5 ORDER BY created_at_ms LIMIT 1");
  // If either query cannot be prepared, timing is left out and the import still stands.
  if (!tokens || !messages) {
    return {};
  }
  const std::string key = import_key + "#timing";
  const std::int64_t cursor = TRY(read_mcode_cursor(conn, key));
  const std::int64_t cutoff = now_ms() - kMcodeTimingCutoffMs;
  TRY_VOID(tokens->bind_all({cursor, highest}));
  std::int64_t settled = cursor;
  bool stopped = false;
  for (;;) {
    const bool more = TRY(tokens->step());
    if (!more) {
      break;
    }
    const database::Row r = tokens->row();
    const std::int64_t id = TRY(r.get_i64(0));
    const std::string session = TRY(r.get_text(1));
    const auto turn = TRY(r.get_opt_text(2));
    const std::int64_t ts = TRY(r.get_i64(3));
    const SqlValue in = r.value(4);
    const SqlValue out = r.value(5);
    // The statement is reused for each usage row, and SQLite refuses new bindings on one that is
    // still mid-step.
    messages->reset();
    TRY_VOID(messages->bind_all({session, turn, ts, in, out}));
    bool found = false;
    if (TRY(messages->step())) {
      const database::Row m = messages->row();
      const auto request = TRY(m.get_opt_f64(0));
      if (request && std::isfinite(*request) && *request > 0) {
        found = true;
        const std::int64_t latency = round_half_away(*request);
        std::optional<std::int64_t> first_token;
        auto decode = m.get_opt_f64(1);
        // First-token time is the request time less the decode time: 1200 ms and 900 ms give 300.
        // A missing, negative or longer decode time leaves it null, while the latency is still
        // stored.
        if (decode && *decode && std::isfinite(**decode) && **decode >= 0 && **decode <= *request) {
          first_token = round_half_away(*request - **decode);
        }
        const std::string request_id = fmt::format("mcode:{}:{}", session, id);
        // A latency_ms of 0 marks a row without timing, so a repeated pass leaves filled rows
        // alone.
        auto done = conn.execute(
            "UPDATE proxy_request_logs SET latency_ms = ?1, first_token_ms = ?2 WHERE request_id "
            "= ?3 AND latency_ms = 0",
            {latency, first_token, request_id});
        if (!done) {
          return fail(db_error("更新 MCode 用量耗时失败: ", done.error()));
        }
      }
    }
    // The cursor advances only over an unbroken run of rows that are timed or older than the
    // cutoff. With 11 timed, 12 recent and unmatched, and 13 timed, it stops at 11; row 13 is
    // updated now, and the next run visits 12 and 13 again.
    if (!stopped && (found || ts < cutoff)) {
      settled = id;
    } else {
      stopped = true;
    }
  }
  return save_mcode_cursor(conn, key, settled);
}

Result<SessionSyncResult> import_in_transaction(Connection& conn, Connection& src,
                                                const std::string& key) {
  SessionSyncResult result;
  const std::int64_t cursor = TRY(read_mcode_cursor(conn, key));
  auto rows = src.prepare(
      "SELECT id, session_id, model, ts, input_tokens, output_tokens, reasoning_tokens, "
      "cache_read_tokens, cache_write_tokens, cost_usd FROM local_runtime_token_usage WHERE id > "
      "?1 ORDER BY id");
  if (!rows) {
    return fail(db_error("准备 MCode 用量查询失败: ", rows.error()));
  }
  auto pi_rows = src.prepare(
      "SELECT json_extract(data_json, '$.model') FROM local_runtime_pi_history_rows WHERE "
      "session_id = ?1 AND created_at_ms = ?2 AND role = 'assistant'");
  // Histories by session, built on first need, so a session's JSON is parsed once per run; an
  // empty result is remembered too.
  std::unordered_map<std::string, std::map<std::int64_t, std::string>> histories;
  TRY_VOID(rows->bind_all({cursor}));
  result.files_scanned = 1;
  std::int64_t highest = cursor;
  ModelPriceCache prices;
  for (;;) {
    const bool more = TRY(rows->step());
    if (!more) {
      break;
    }
    const database::Row r = rows->row();
    TokenRow t;
    t.id = TRY(r.get_i64(0));
    highest = std::max(highest, t.id);
    // A lambda, so that TRY returns from it and not from the import: a bad column ends up in st
    // below.
    auto read = [&]() -> Status {
      t.session_id = TRY(r.get_text(1));
      t.model = TRY(r.get_opt_text(2));
      t.ts = TRY(r.get_i64(3));
      t.input = TRY(token_count(r, 4));
      t.output = TRY(token_count(r, 5));
      t.reasoning = TRY(token_count(r, 6));
      t.cache_read = TRY(token_count(r, 7));
      t.cache_write = TRY(token_count(r, 8));
      t.cost = TRY(r.get_opt_f64(9));
      return {};
    };
    if (auto st = read(); !st) {
      // One damaged row must not hold back every row after it: the cursor passes it.
      result.skipped += 1;
      result.errors.push_back(
          fmt::format("MCode 用量行 {} 无法读取，已跳过: {}", t.id, st.error().display()));
      continue;
    }
    std::string model;
    if (t.model) {
      model = model_after_prefix(*t.model);
    } else {
      // Without a model on the usage row, look in the history rows at exactly its session and
      // time, then in the session's JSON history, then settle for "unknown". A failed query only
      // moves on to the next source.
      if (pi_rows) {
        pi_rows->reset();
        if (pi_rows->bind_all({t.session_id, t.ts})) {
          while (model.empty()) {
            auto step = pi_rows->step();
            if (!step || !*step) {
              break;
            }
            auto v = pi_rows->row().get_opt_text(0);
            if (v && *v && !core::trim_white_space(**v).empty()) {
              model = **v;
            }
          }
        }
      }
      if (model.empty()) {
        auto it = histories.find(t.session_id);
        if (it == histories.end()) {
          it = histories.emplace(t.session_id, history_map(src, t.session_id)).first;
        }
        if (auto m = it->second.find(t.ts); m != it->second.end()) {
          model = m->second;
        }
      }
      if (model.empty()) {
        model = "unknown";
      }
    }
    // Reasoning tokens count as output. The sum is taken in 64 bits and capped, so 4294967290 plus
    // 10 gives 4294967295 and not 4.
    const std::uint32_t output = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{t.output} + t.reasoning, std::numeric_limits<std::uint32_t>::max()));
    std::string total;
    // A recorded cost wins, even 0; a missing, negative or non-finite one is computed from the
    // model's prices. Either way only the total is kept, and the four partial costs are written as
    // "0".
    if (t.cost && std::isfinite(*t.cost) && *t.cost >= 0) {
      total = plain_decimal_text(*t.cost);
    } else {
      proxy::usage::TokenUsage u;
      u.input_tokens = t.input;
      u.output_tokens = output;
      u.cache_read_tokens = t.cache_read;
      u.cache_creation_tokens = t.cache_write;
      total = cost_breakdown("mcode", u, cached_prices(conn, prices, model),
                             core::Decimal::from_i64(1))
                  .total;
    }
    // backfill_mcode_timing builds the same id from session and row id to find this row, so the
    // two formats must change together.
    const std::string request_id = fmt::format("mcode:{}:{}", t.session_id, t.id);
    // The order follows the insert's column list. The 0 before 200 is latency_ms, which the timing
    // pass looks for; ts goes from milliseconds to seconds.
    const SqlValue params[] = {request_id,   "_mcode_session", "mcode",   model,
                               model,        t.input,          output,    t.cache_read,
                               t.cache_write, "0",             "0",       "0",
                               "0",          total,            0,         200,
                               t.session_id, "mcode_session",  1,         "1",
                               t.ts / 1000,  "mcode_session",  2};
    auto inserted = conn.execute(
        "INSERT OR IGNORE INTO proxy_request_logs (request_id, provider_id, app_type, model, "
        "request_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
        "total_cost_usd, latency_ms, status_code, session_id, provider_type, is_streaming, "
        "cost_multiplier, created_at, data_source, input_token_semantics) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
        "?23)",
        std::span<const SqlValue>(params));
    if (!inserted) {
      return fail(db_error("插入 MCode 会话日志失败: ", inserted.error()));
    }
    (*inserted > 0 ? result.imported : result.skipped) += 1;
  }
  TRY_VOID(save_mcode_cursor(conn, key, highest));
  TRY_VOID(backfill_mcode_timing(conn, src, key, highest));
  return result;
}

}  // namespace

Result<SessionSyncResult> sync_mcode_db(const database::Database& db,
                                        const std::filesystem::path& runtime_db) {
  // A database whose modification time cannot be had gives an empty result, not an error.
  if (!modified_ns_of(runtime_db)) {
    return SessionSyncResult{};
  }
  auto opened = open_tool_db_read_only(runtime_db);
  if (!opened) {
    return fail(std::move(opened.error()));
  }
  // The path is part of the cursor key, so each runtime database keeps its own progress.
  const std::string key = "mcode:" + runtime_db.string();
  // Held until return, which keeps other users of this connection out of the transaction opened
  // below.
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  if (auto st = conn.execute_batch("BEGIN DEFERRED"); !st) {
    return fail(db_error("开启 MCode 用量导入事务失败: ", st.error()));
  }
  auto result = import_in_transaction(conn, *opened, key);
  // Undoes rows, timings and both cursors together, so the next run starts again from the old ids.
  if (!result) {
    (void)conn.execute_batch("ROLLBACK");
    return result;
  }
  if (auto st = conn.execute_batch("COMMIT"); !st) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(db_error("提交 MCode 用量导入事务失败: ", st.error()));
  }
  return result;
}

// The snapshot goes unused: the cursors are read inside the transaction, under the same lock that
// covers saving them.
Result<SessionSyncResult> sync_mcode_session_usage(const database::Database& db,
                                                   const CursorSnapshot&) {
  return sync_mcode_db(db, tools::mcode::mcode_runtime_db_path(tools::mcode::mcode_data_dir()));
}

}  // namespace tallowby::services::usage::session_import
