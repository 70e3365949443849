/*
 * Turns query result rows into typed structs by column position, so a query's select list and the
 * indexes here must change together. Each reader fills a local struct and hands it back only after
 * all its columns have read, so a caller gets no half-filled row. The readers keep no state
 * between calls; the duplicate probe's text is built on first use and then shared.
 */
#include "database/row_readers.hpp"

#include "core/decimal.hpp"
#include "database/request_log_queries.hpp"

namespace tallowby::database {
namespace {

// A plain cast would wrap a negative value: -1 would become 18446744073709551615. Here -1 and 0
// both give 0, and 7 stays 7.
std::uint64_t clamp_non_negative(std::int64_t v) {
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// Only the value is clamped; a column that fails to read still returns its error, not 0.
Result<std::uint64_t> get_clamped(const Row& row, int i) {
  return clamp_non_negative(TRY(row.get_i64(i)));
}

}  // namespace

Result<EndpointRenameRow> read_endpoint_rename_row(const Row& row) {
  EndpointRenameRow r;
  r.id = TRY(row.get_i64(0));
  r.url = TRY(row.get_text(1));
  r.added_at = TRY(row.get_opt_i64(2));
  return r;
}

Result<CodexManagedProviderRow> read_codex_managed_provider_row(const Row& row) {
  CodexManagedProviderRow r;
  r.id = TRY(row.get_text(0));
  r.meta = TRY(row.get_text(1));
  r.settings_config = TRY(row.get_text(2));
  r.category = TRY(row.get_opt_text(3));
  r.account_id = TRY(row.get_opt_text(4));
  return r;
}

Result<TrendBucketRow> read_trend_bucket_row(const Row& row) {
  TrendBucketRow r;
  r.bucket_idx = TRY(row.get_i64(0));
  r.point.request_count = TRY(row.get_i64(1));
  // The cost becomes text here, so 1.5 is stored as "1.500000"; read_rollup_trend_row keeps its
  // cost as a double.
  r.point.total_cost = core::format_fixed(TRY(row.get_f64(2)), 6);
  r.point.total_tokens = TRY(row.get_i64(3));
  r.point.total_input_tokens = TRY(row.get_i64(4));
  r.point.total_output_tokens = TRY(row.get_i64(5));
  r.point.total_cache_creation_tokens = TRY(row.get_i64(6));
  r.point.total_cache_read_tokens = TRY(row.get_i64(7));
  return r;
}

Result<RollupTrendRow> read_rollup_trend_row(const Row& row) {
  RollupTrendRow r;
  r.date = TRY(row.get_text(0));
  r.request_count = TRY(row.get_i64(1));
  r.cost = TRY(row.get_f64(2));
  r.total_tokens = TRY(row.get_i64(3));
  r.input_tokens = TRY(row.get_i64(4));
  r.output_tokens = TRY(row.get_i64(5));
  r.cache_creation_tokens = TRY(row.get_i64(6));
  r.cache_read_tokens = TRY(row.get_i64(7));
  return r;
}

Result<ModelStatsRow> read_model_stats_row(const Row& row) {
  ModelStatsRow r;
  r.model = TRY(row.get_text(0));
  r.request_count = TRY(get_clamped(row, 1));
  r.total_tokens = TRY(get_clamped(row, 2));
  r.cost = TRY(row.get_f64(3));
  r.success_count = TRY(get_clamped(row, 4));
  r.speed_output = TRY(get_clamped(row, 5));
  r.speed_gen_ms = TRY(get_clamped(row, 6));
  r.est_output = TRY(get_clamped(row, 7));
  r.est_ms = TRY(get_clamped(row, 8));
  r.cache_read = TRY(get_clamped(row, 9));
  r.cacheable = TRY(get_clamped(row, 10));
  return r;
}

// The row's own id is left out, since a row already stored would otherwise match itself. Both
// window ends count: with ?6 = 1000 and ?7 = 600, rows from 400 to 1600 match. Cache creation
// tokens are not compared.
std::string_view codex_session_duplicate_sql() {
  // Composed once; a function-local static is initialised exactly once even when first used
  // from two threads at the same time.
  static const std::string sql =
      "SELECT EXISTS (\n"
      "    SELECT 1\n"
      "    FROM proxy_request_logs l\n"
      "    WHERE l.app_type = 'codex'\n"
      "      AND " +
      data_source_expr("l") +
      " = 'codex_session'\n"
      "      AND l.request_id <> ?1\n"
      "      AND LOWER(l.model) = LOWER(?2)\n"
      "      AND l.input_tokens = ?3\n"
      "      AND l.output_tokens = ?4\n"
      "      AND l.cache_read_tokens = ?5\n"
      "      AND l.created_at BETWEEN ?6 - ?7 AND ?6 + ?7\n"
      ")";
  // The returned view points into the static string, so it stays valid after the call; a plain
  // local would leave it dangling.
  return sql;
}

}  // namespace tallowby::database
