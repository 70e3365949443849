#include "database/usage_aggregates.hpp"

#include <fmt/format.h>

#include <array>

#include "database/request_log_queries.hpp"
#include "database/schema_utils.hpp"

namespace tallowby::database {
namespace {

constexpr std::string_view kSessionSources = kSessionDuplicateSources;
constexpr std::int64_t kDedupWindowSecs = kSessionDuplicateWindowSecs;
constexpr std::string_view kBucketColumns =
    "bucket_start, app_type, provider_id, model, status_code, request_count, total_cost, "
    "input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens";
constexpr std::string_view kBucketKey = "bucket_start, app_type, provider_id, model, status_code";

std::string bucket_start_expr(std::string_view x) {
  return fmt::format("({0}.created_at - ((({0}.created_at % {1}) + {1}) % {1}))", x,
                     kUsageBucketSecs);
}

// The proxy row `p` counts the session row `s`. `probe_proxies` writes the tool, source, token
// and time conditions on p's columns (s is known and p is looked up through the
// de-duplication index), otherwise on s's columns. Both forms select the same pairs.
std::string dedup_match(std::string_view p, std::string_view s, bool probe_proxies) {
  const std::string pds = data_source_expr(p);
  const std::string sds = data_source_expr(s);
  std::string out;
  if (probe_proxies) {
    out = fmt::format(
        "{p}.app_type IN ({s}.app_type, CASE WHEN {s}.app_type = 'claude' THEN 'claude-desktop' "
        "ELSE {s}.app_type END) AND {pds} = 'proxy' AND {p}.input_tokens = {s}.input_tokens AND "
        "{p}.output_tokens = {s}.output_tokens AND {p}.cache_read_tokens = "
        "{s}.cache_read_tokens AND {p}.created_at BETWEEN {s}.created_at - {w} AND "
        "{s}.created_at + {w} AND {sds} IN ({sources})",
        fmt::arg("p", p), fmt::arg("s", s), fmt::arg("pds", pds), fmt::arg("sds", sds),
        fmt::arg("w", kDedupWindowSecs), fmt::arg("sources", kSessionSources));
  } else {
    out = fmt::format(
        "{s}.app_type IN ({p}.app_type, CASE WHEN {p}.app_type = 'claude-desktop' THEN 'claude' "
        "ELSE {p}.app_type END) AND {sds} IN ({sources}) AND {s}.input_tokens = "
        "{p}.input_tokens AND {s}.output_tokens = {p}.output_tokens AND {s}.cache_read_tokens = "
        "{p}.cache_read_tokens AND {s}.created_at BETWEEN {p}.created_at - {w} AND "
        "{p}.created_at + {w} AND {pds} = 'proxy'",
        fmt::arg("p", p), fmt::arg("s", s), fmt::arg("pds", pds), fmt::arg("sds", sds),
        fmt::arg("w", kDedupWindowSecs), fmt::arg("sources", kSessionSources));
  }
  out += fmt::format(
      " AND {p}.status_code >= 200 AND {p}.status_code < 300 AND ({p}.cache_creation_tokens = "
      "{s}.cache_creation_tokens OR ({s}.cache_creation_tokens = 0 AND {sds} IN "
      "('codex_session', 'gemini_session', 'opencode_session')) OR ({p}.cache_creation_tokens = 0 "
      "AND {p}.input_token_semantics = 0 AND {sds} = 'codex_session')) AND {mm}",
      fmt::arg("p", p), fmt::arg("s", s), fmt::arg("sds", sds),
      fmt::arg("mm", usage_sql_expr(fmt::format("{}.request_id", p), fmt::format("{}.model", p),
                                    fmt::format("{}.request_model", p), fmt::format("{}.model", s),
                                    fmt::format("{}.app_type", s), sds)));
  return out;
}

std::string hidden_test(std::string_view x) {
  return fmt::format("EXISTS (SELECT 1 FROM {} uh WHERE uh.request_id = {}.request_id)",
                     kUsageHiddenTable, x);
}

// Adds `sign` times the sums of row `x` to its bucket; `tail` supplies FROM and WHERE.
std::string bucket_add(std::string_view x, int sign, std::string_view tail) {
  return fmt::format(
      "INSERT INTO {table} ({cols}) SELECT {bucket}, {x}.app_type, {x}.provider_id, {model}, "
      "{x}.status_code, {s}, {s} * CAST({x}.total_cost_usd AS REAL), {s} * ({input}), {s} * "
      "{x}.output_tokens, {s} * {x}.cache_creation_tokens, {s} * {x}.cache_read_tokens {tail} "
      "ON CONFLICT ({key}) DO UPDATE SET request_count = request_count + excluded.request_count, "
      "total_cost = CASE WHEN request_count + excluded.request_count = 0 THEN 0.0 ELSE "
      "total_cost + excluded.total_cost END, input_tokens = input_tokens + excluded.input_tokens, "
      "output_tokens = output_tokens + excluded.output_tokens, cache_creation_tokens = "
      "cache_creation_tokens + excluded.cache_creation_tokens, cache_read_tokens = "
      "cache_read_tokens + excluded.cache_read_tokens;\n",
      fmt::arg("table", kUsageBucketTable), fmt::arg("cols", kBucketColumns),
      fmt::arg("bucket", bucket_start_expr(x)), fmt::arg("x", x),
      fmt::arg("model", pricing_model_expr(x)), fmt::arg("s", sign),
      fmt::arg("input", input_tokens_sql_expr(x)), fmt::arg("tail", tail),
      fmt::arg("key", kBucketKey));
}

// The row `x` arrived. A session row may already be counted by a proxy row; a successful proxy
// row may count session rows that were visible until now; every row adds its own sums unless it
// is hidden. The insert triggers run only the probe that can find anything for the row's kind
// (see `session_row_when`, `counting_proxy_when`).
std::string hide_if_counted(std::string_view x) {
  return fmt::format(
      "INSERT OR IGNORE INTO {0} (request_id) SELECT {1}.request_id WHERE EXISTS (SELECT 1 FROM "
      "proxy_request_logs p WHERE {2});\n",
      kUsageHiddenTable, x, dedup_match("p", x, true));
}

std::string hide_counted_sessions(std::string_view x) {
  const std::string counted = dedup_match(x, "s", false);
  std::string out = bucket_add(
      "s", -1,
      fmt::format("FROM proxy_request_logs s WHERE {} AND NOT {}", counted, hidden_test("s")));
  out += fmt::format(
      "INSERT OR IGNORE INTO {} (request_id) SELECT s.request_id FROM proxy_request_logs s WHERE "
      "{};\n",
      kUsageHiddenTable, counted);
  return out;
}

std::string add_own_sums(std::string_view x) {
  return bucket_add(x, 1, fmt::format("WHERE NOT {}", hidden_test(x)));
}

// Every case in one body, for the update trigger.
std::string on_row_added(std::string_view x) {
  return hide_if_counted(x) + hide_counted_sessions(x) + add_own_sums(x);
}

std::string session_row_when(std::string_view x) {
  return fmt::format("{} IN ({})", data_source_expr(x), kSessionSources);
}

std::string counting_proxy_when(std::string_view x) {
  return fmt::format("{} = 'proxy' AND {}.status_code >= 200 AND {}.status_code < 300",
                     data_source_expr(x), x, x);
}

// The row `x` left: its sums leave with it, and the session rows it alone counted come back.
std::string on_row_removed(std::string_view x) {
  std::string out = bucket_add(x, -1, fmt::format("WHERE NOT {}", hidden_test(x)));
  out += fmt::format("DELETE FROM {} WHERE request_id = {}.request_id;\n", kUsageHiddenTable, x);
  const std::string orphaned =
      fmt::format("{} AND NOT EXISTS (SELECT 1 FROM proxy_request_logs p WHERE {})",
                  dedup_match(x, "s", false), dedup_match("p", "s", true));
  out += bucket_add(
      "s", 1, fmt::format("FROM proxy_request_logs s WHERE {} AND {}", orphaned, hidden_test("s")));
  out += fmt::format(
      "DELETE FROM {} WHERE request_id IN (SELECT s.request_id FROM proxy_request_logs s WHERE "
      "{});\n",
      kUsageHiddenTable, orphaned);
  return out;
}

Result<bool> has_current_log_columns(Connection& conn) {
  if (!TRY(table_exists(conn, "proxy_request_logs"))) {
    return false;
  }
  static constexpr std::array<std::string_view, 6> kColumns = {
      "data_source",   "pricing_model", "input_token_semantics",
      "request_model", "created_at",    "status_code"};
  for (std::string_view c : kColumns) {
    if (!TRY(column_exists(conn, "proxy_request_logs", c))) {
      return false;
    }
  }
  return true;
}

Status create_aggregate_tables(Connection& conn) {
  return conn.execute_batch(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (request_id TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TABLE IF NOT EXISTS {} (bucket_start INTEGER NOT NULL, app_type TEXT NOT NULL, "
      "provider_id TEXT NOT NULL, model TEXT NOT NULL, status_code INTEGER NOT NULL, "
      "request_count INTEGER NOT NULL, total_cost REAL NOT NULL, input_tokens INTEGER NOT NULL, "
      "output_tokens INTEGER NOT NULL, cache_creation_tokens INTEGER NOT NULL, "
      "cache_read_tokens INTEGER NOT NULL, pricing_model TEXT GENERATED ALWAYS AS (NULL) VIRTUAL, "
      "PRIMARY KEY ({})) WITHOUT ROWID;",
      kUsageHiddenTable, kUsageBucketTable, kBucketKey));
}

Status install_triggers(Connection& conn) {
  // REPLACE on the log must run the delete trigger for the row it replaces.
  TRY_VOID(conn.execute_batch("PRAGMA recursive_triggers = ON;"));
  const std::string session = session_row_when("NEW");
  const std::string proxy = counting_proxy_when("NEW");
  return conn.execute_batch(fmt::format(
      "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_insert AFTER INSERT ON "
      "main.proxy_request_logs WHEN {session} BEGIN\n{session_added}END;\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_insert_proxy AFTER INSERT ON "
      "main.proxy_request_logs WHEN {proxy} BEGIN\n{proxy_added}END;\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_insert_other AFTER INSERT ON "
      "main.proxy_request_logs WHEN NOT ({session}) AND NOT ({proxy}) BEGIN\n{other_added}END;\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_delete AFTER DELETE ON "
      "main.proxy_request_logs BEGIN\n{removed}END;\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS usage_log_after_update AFTER UPDATE ON "
      "main.proxy_request_logs BEGIN\n{removed}{added}END;\n",
      fmt::arg("session", session), fmt::arg("proxy", proxy),
      fmt::arg("session_added", hide_if_counted("NEW") + add_own_sums("NEW")),
      fmt::arg("proxy_added", hide_counted_sessions("NEW") + add_own_sums("NEW")),
      fmt::arg("other_added", add_own_sums("NEW")), fmt::arg("removed", on_row_removed("OLD")),
      fmt::arg("added", on_row_added("NEW"))));
}

Result<bool> aggregates_in_step(Connection& conn) {
  const std::int64_t logs = TRY(conn.query_i64("SELECT COUNT(*) FROM proxy_request_logs"));
  const std::int64_t counted = TRY(conn.query_i64(fmt::format(
      "SELECT (SELECT COALESCE(SUM(request_count), 0) FROM {}) + (SELECT COUNT(*) FROM {})",
      kUsageBucketTable, kUsageHiddenTable)));
  return logs == counted;
}

}  // namespace

bool is_usage_aggregate_table(std::string_view name) { return name.starts_with("usage_log_"); }

std::int64_t usage_bucket_start(std::int64_t t) {
  return t - (((t % kUsageBucketSecs) + kUsageBucketSecs) % kUsageBucketSecs);
}

std::string visible_log_condition(std::string_view alias) {
  return fmt::format("NOT {}", hidden_test(alias));
}

Status rebuild_usage_aggregates(Connection& conn) {
  TRY_VOID(conn.execute_batch("SAVEPOINT usage_aggregates;"));
  auto st = conn.execute_batch(fmt::format(
      "DELETE FROM {hidden}; DELETE FROM {buckets};\n"
      "INSERT INTO {hidden} (request_id) SELECT s.request_id FROM proxy_request_logs s WHERE "
      "{sds} IN ({sources}) AND EXISTS (SELECT 1 FROM proxy_request_logs p WHERE {match});\n"
      "INSERT INTO {buckets} ({cols}) SELECT {bucket}, l.app_type, l.provider_id, {model}, "
      "l.status_code, COUNT(*), COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0.0), "
      "SUM({input}), SUM(l.output_tokens), SUM(l.cache_creation_tokens), "
      "SUM(l.cache_read_tokens) FROM proxy_request_logs l WHERE {visible} GROUP BY 1, 2, 3, 4, "
      "5;",
      fmt::arg("hidden", kUsageHiddenTable), fmt::arg("buckets", kUsageBucketTable),
      fmt::arg("sds", data_source_expr("s")), fmt::arg("sources", kSessionSources),
      fmt::arg("match", dedup_match("p", "s", true)), fmt::arg("cols", kBucketColumns),
      fmt::arg("bucket", bucket_start_expr("l")), fmt::arg("model", pricing_model_expr("l")),
      fmt::arg("input", input_tokens_sql_expr("l")),
      fmt::arg("visible", visible_log_condition("l"))));
  if (!st) {
    (void)conn.execute_batch("ROLLBACK TO usage_aggregates; RELEASE usage_aggregates;");
    return st;
  }
  return conn.execute_batch("RELEASE usage_aggregates;");
}

Status ensure_usage_aggregates(Connection& conn) {
  if (!TRY(has_current_log_columns(conn))) {
    return {};
  }
  TRY_VOID(create_aggregate_tables(conn));
  TRY_VOID(install_triggers(conn));
  if (!TRY(aggregates_in_step(conn))) {
    TRY_VOID(rebuild_usage_aggregates(conn));
  }
  return {};
}

}  // namespace tallowby::database
