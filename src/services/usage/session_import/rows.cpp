/*
 * Holds the queries, conversions and insert helpers that session importers use around
 * proxy_request_logs. The duplicate checks run through one EXISTS helper and differ in statement,
 * parameters and error prefix. Time stamps and costs are brought into their stored forms here,
 * with zero texts where no cost can be worked out. For bulk writing, NewRowGroup collects values
 * and request ids until flush sends them as a single insert and compares the number of changed
 * rows with the number of ids.
 */
#include "services/usage/session_import/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "core/rfc3339.hpp"
#include "database/request_log_queries.hpp"
#include "database/row_readers.hpp"
#include "database/sqlite.hpp"
#include "database/usage_queries.hpp"
#include "database/value_rows.hpp"
#include "proxy/usage/logger.hpp"
#include "services/usage/session_import/cursors.hpp"

namespace tallowby::services::usage::session_import {
namespace {

using database::SqlValue;

// Runs the cached statement as an EXISTS probe; a failure carries `error_prefix`.
Result<bool> exists(database::Connection& conn, std::string_view sql,
                    std::span<const SqlValue> params, std::string_view error_prefix) {
  // Wrapping both steps lets a failure to prepare and a failure to run meet in one place, where
  // the prefix is added.
  auto run = [&]() -> Result<bool> {
    auto stmt = TRY(conn.prepare_cached(sql));
    return database::query_row_bool(*stmt, params);
  };
  auto found = run();
  if (!found) {
    return fail(AppError::database(std::string(error_prefix) + found.error().text));
  }
  return *found;
}

// Input, output and cache-read counts must match exactly. The cache-creation count may differ when
// ?9 is 1, or when ?10 is 1 and the stored row has a zero count with semantics 0. The time window
// includes both ends: with a created_at of 10000 and 600 seconds, rows from 9400 to 10600 qualify.
const std::string& proxy_duplicate_sql() {
  // Composed once; a function-local static is initialised exactly once, also when first used
  // from two importer threads at the same time.
  static const std::string sql = fmt::format(
      "SELECT EXISTS (\n"
      "            SELECT 1\n"
      "            FROM proxy_request_logs l\n"
      "            WHERE {0} = 'proxy'\n"
      "              AND {1}\n"
      "              AND l.status_code >= 200\n"
      "              AND l.status_code < 300\n"
      "              AND l.input_tokens = ?3\n"
      "              AND l.output_tokens = ?4\n"
      "              AND l.cache_read_tokens = ?5\n"
      "              AND (\n"
      "                  l.cache_creation_tokens = ?6\n"
      "                  OR ?9 = 1\n"
      "                  OR (\n"
      "                      ?10 = 1\n"
      "                      AND l.cache_creation_tokens = 0\n"
      "                      AND l.input_token_semantics = {2}\n"
      "                  )\n"
      "              )\n"
      "              AND l.created_at BETWEEN ?7 - ?8 AND ?7 + ?8\n"
      "              AND {3}\n"
      "        )",
      database::data_source_expr("l"),
      "l.app_type IN (?1, CASE WHEN ?1 = 'claude' THEN 'claude-desktop' ELSE ?1 END)", 0,
      database::usage_sql_expr("l.request_id", "l.model", "l.request_model", "?2", "?1", "?11"));
  return sql;
}

// Rounds towards negative infinity, where C++ division truncates towards zero: -1500 / 1000 gives
// -1 with remainder -500, the signs differ, and the result becomes -2. For 1500 it stays 1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

}  // namespace

Result<bool> request_log_exists(database::Connection& conn, std::string_view request_id) {
  const SqlValue params[] = {request_id};
  return exists(conn, "SELECT EXISTS(SELECT 1 FROM proxy_request_logs WHERE request_id = ?1)",
                params, "查询 request_id 失败: ");
}

Result<bool> proxy_duplicate_exists(database::Connection& conn, const ImportedUsageKey& k) {
  // For these three tools a zero creation count is taken as unknown rather than as a fact to
  // compare, so a proxy row with 300 creation tokens still matches if everything else does.
  const bool no_creation_count =
      (k.app_type == "opencode" || k.app_type == "gemini" || k.app_type == "codex") &&
      k.cache_creation_tokens == 0;
  // The order is that of ?1 to ?11 in proxy_duplicate_sql; a value moved here must move in the
  // statement too.
  const SqlValue params[] = {k.app_type,
                             k.model,
                             k.input_tokens,
                             k.output_tokens,
                             k.cache_read_tokens,
                             k.cache_creation_tokens,
                             k.created_at,
                             kDuplicateWindowSecs,
                             no_creation_count ? 1 : 0,
                             k.app_type == "codex" ? 1 : 0,
                             k.data_source};
  return exists(conn, proxy_duplicate_sql(), params, "查询重复代理用量日志失败: ");
}

// Serves as a cheap question before the per-row check, so it must not answer false wrongly: a
// failed query counts as true and the caller goes on to the full check. The error text is dropped,
// hence the empty prefix.
bool proxy_rows_may_exist(database::Connection& conn, std::string_view app_type) {
  // The prefix of the duplicate-lookup index answers it.
  static const std::string sql = fmt::format(
      "SELECT EXISTS (SELECT 1 FROM proxy_request_logs l WHERE l.app_type IN (?1, CASE WHEN ?1 "
      "= 'claude' THEN 'claude-desktop' ELSE ?1 END) AND {} = 'proxy')",
      database::data_source_expr("l"));
  const SqlValue params[] = {app_type};
  auto found = exists(conn, sql, params, "");
  return !found || *found;
}

Result<bool> request_id_already_logged(database::Connection& conn, std::string_view request_id,
                                       const ImportedUsageKey& key) {
  // The lookup by id comes first and settles the matter when it hits; the wider comparison of
  // counts runs only after a miss. A failure of either check is returned, not read as "not
  // logged".
  if (TRY(request_log_exists(conn, request_id))) {
    return true;
  }
  return proxy_duplicate_exists(conn, key);
}

Result<bool> find_suspected_codex_duplicate(database::Connection& conn, std::string_view request_id,
                                            const ImportedUsageKey& k) {
  // These seven values are bound by position to the statement from codex_session_duplicate_sql, so
  // both have to change together.
  const SqlValue params[] = {
      request_id,          k.model,      k.input_tokens,      k.output_tokens,
      k.cache_read_tokens, k.created_at, kDuplicateWindowSecs};
  return exists(conn, database::codex_session_duplicate_sql(), params,
                "查询疑似重复 Codex 会话用量失败: ");
}

// Rows without a data_source count as proxy rows here, through the COALESCE. Only tool and time
// are compared, with no model or token counts, so any such row within the window is enough.
Result<bool> grok_takeover_activity_near(database::Connection& conn, std::int64_t unix_secs) {
  const SqlValue params[] = {unix_secs, kDuplicateWindowSecs};
  return exists(conn,
                "SELECT EXISTS (\n"
                "            SELECT 1\n"
                "            FROM proxy_request_logs l\n"
                "            WHERE COALESCE(l.data_source, 'proxy') = 'proxy'\n"
                "              AND l.app_type = 'grokbuild'\n"
                "              AND l.created_at BETWEEN ?1 - ?2 AND ?1 + ?2\n"
                "        )",
                params, "查询 Grok 接管活动失败: ");
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
  auto t = core::parse_rfc3339(text);
  if (!t) {
    return std::nullopt;
  }
  // floor rather than duration_cast, which would truncate towards zero: half a millisecond before
  // 1970 becomes -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// A missing time stamp and one that does not parse are treated alike: both take the current time,
// so the result then depends on when the import runs.
std::int64_t created_at_of(const std::optional<std::string>& timestamp) {
  if (timestamp) {
    if (auto ms = parse_timestamp_ms(*timestamp)) {
      return floor_div(*ms, 1000);
    }
  }
  return current_unix_secs();
}

// The fixed format writes 1e-7 as 0.0000001. The buffer has to hold very small and very large
// values without an exponent, which takes well over 300 characters; 512 leaves room for every
// finite double.
std::string plain_decimal_text(double d) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) {
    return "0";
  }
  return std::string(buf, end);
}

// The app id serves only to decide whether the input count contains the cached tokens; the
// calculation itself is in cost_breakdown_for_input.
UsageCost cost_breakdown(std::string_view app_id, const proxy::usage::TokenUsage& usage,
                         const std::optional<database::ModelPrices>& prices,
                         const core::Decimal& multiplier) {
  return cost_breakdown_for_input(usage, prices, multiplier,
                                  proxy::usage::input_includes_cache_tokens(app_id));
}

UsageCost cost_breakdown_for_input(const proxy::usage::TokenUsage& usage,
                                   const std::optional<database::ModelPrices>& prices,
                                   const core::Decimal& multiplier, bool input_includes_cache) {
  if (!prices) {
    return {};
  }
  auto cost = proxy::usage::calculate_cost(usage, *prices, multiplier, input_includes_cache);
  // A calculation without a result gives zeros for all five texts, never a partly filled set.
  if (!cost) {
    return {};
  }
  return UsageCost{cost->input_cost.to_string(), cost->output_cost.to_string(),
                   cost->cache_read_cost.to_string(), cost->cache_creation_cost.to_string(),
                   cost->total_cost.to_string()};
}

// Misses are cached too, as an empty optional, so an unpriced model is looked up once. The
// reference points into the cache: later insertions leave it valid, but erasing the entry or
// clearing the cache does not.
const std::optional<database::ModelPrices>& cached_prices(database::Connection& conn,
                                                          ModelPriceCache& cache,
                                                          const std::string& model) {
  auto it = cache.find(model);
  if (it == cache.end()) {
    it = cache.emplace(model, database::find_model_pricing(conn, model)).first;
  }
  return it->second;
}

// Tells three outcomes apart: an error, an empty optional when no row matches, and the row. The
// caller passes a statement prepared from kStoredUsageRowSql and may reuse it for one request
// after another.
Result<std::optional<StoredUsageRow>> load_stored_usage_row(database::Statement& stmt,
                                                            std::string_view request_id,
                                                            std::string_view app_id) {
  // The statement may still stand on the row of the previous call, and SQLite refuses new bindings
  // until it is reset.
  stmt.reset();
  TRY_VOID(stmt.bind_all({request_id, app_id}));
  if (!TRY(stmt.step())) {
    return std::optional<StoredUsageRow>();
  }
  const database::Row row = stmt.row();
  // SQLite integers have 64 bits. A negative value or one above 4294967295 is reported as an
  // error, because the cast would silently turn it into another count.
  auto count = [&](int i) -> Result<std::uint32_t> {
    const std::int64_t v = TRY(row.get_i64(i));
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
      return fail(AppError::database(fmt::format("Integral value out of range at index {}", i)));
    }
    return static_cast<std::uint32_t>(v);
  };
  StoredUsageRow r;
  // The indexes follow the column order of kStoredUsageRowSql, so a column added in its middle
  // shifts those after it.
  r.input_tokens = TRY(count(0));
  r.output_tokens = TRY(count(1));
  r.cache_read_tokens = TRY(count(2));
  r.cache_creation_tokens = TRY(count(3));
  r.cost_multiplier = TRY(row.get_text(4));
  r.model = TRY(row.get_text(5));
  r.provider_id = TRY(row.get_text(6));
  r.input_token_semantics = TRY(row.get_i64(7));
  return std::optional<StoredUsageRow>(std::move(r));
}

// A width of 3 gives "?1, ?2, ?3"; the width has to equal the number of names in `columns`.
std::string insert_row_sql(std::string_view columns, std::size_t width) {
  std::string params;
  for (std::size_t c = 1; c <= width; ++c) {
    params += fmt::format("{}?{}", c == 1 ? "" : ", ", c);
  }
  return fmt::format("INSERT OR IGNORE INTO proxy_request_logs ({}) VALUES ({})", columns, params);
}

// A width of 3 selects "c0, c1, c2" from value_rows, matched to `columns` by position. The limit
// is raised to at least 1, since with 0 even an empty group would report itself full.
NewRowGroup::NewRowGroup(std::string_view columns, std::size_t width, std::size_t max_rows)
    : width_(width), max_rows_(std::max<std::size_t>(1, max_rows)) {
  std::string selected;
  for (std::size_t c = 0; c < width; ++c) {
    selected += fmt::format("{}c{}", c == 0 ? "" : ", ", c);
  }
  sql_ = fmt::format("INSERT OR IGNORE INTO proxy_request_logs ({}) SELECT {} FROM value_rows(?1)",
                     columns, selected);
  values_.reserve(max_rows_ * width_);
}

NewRowGroup::~NewRowGroup() = default;

// Appends the row to one flat list, so it must bring exactly `width_` values or every later row
// shifts. The values are appended even if the id is already held; the caller asks holds() first.
void NewRowGroup::add(std::string request_id, std::span<database::SqlValue> row) {
  for (database::SqlValue& v : row) {
    values_.push_back(std::move(v));
  }
  ids_.insert(std::move(request_id));
}

Status NewRowGroup::flush(database::Connection& conn) {
  if (ids_.empty()) {
    return {};
  }
  // Taken before clear() empties the set. The group is emptied whether the insert worked or not,
  // so a failed group is not sent again by a later flush.
  const std::size_t rows = ids_.size();
  auto changed = database::execute_over_value_rows(conn, sql_, values_, width_);
  clear();
  if (!changed) {
    return fail(std::move(changed.error()));
  }
  // OR IGNORE passes over a conflicting row without an error, and only the count shows it: with 64
  // rows gathered and one already stored, 63 change and the flush fails.
  if (*changed != static_cast<std::int64_t>(rows)) {
    return fail(AppError::database(
        fmt::format("{} of {} new usage rows went in together", *changed, rows)));
  }
  return {};
}

void NewRowGroup::clear() {
  values_.clear();
  ids_.clear();
}

}  // namespace tallowby::services::usage::session_import
