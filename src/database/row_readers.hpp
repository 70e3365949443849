#pragma once
// Typed readers of the result rows of a few fixed queries (endpoint renaming, managed Codex
// providers, the usage trends and the per-model statistics), and the text of the Codex session
// duplicate probe that the session usage import prepares. A reader stops at the first column
// that does not read and returns that column's error (position and storage class, never the
// stored text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

// One point of the usage trend as the trend command returns it.
struct UsageTrendPoint {
  std::string date;
  std::int64_t request_count = 0;
  std::string total_cost;  // six digits after the point
  std::int64_t total_tokens = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t total_cache_creation_tokens = 0;
  std::int64_t total_cache_read_tokens = 0;

  friend bool operator==(const UsageTrendPoint&, const UsageTrendPoint&) = default;
};

struct EndpointRenameRow {
  std::int64_t id = 0;
  std::string url;
  std::optional<std::int64_t> added_at;
};

struct CodexManagedProviderRow {
  std::string id;
  std::string meta;
  std::string settings_config;
  std::optional<std::string> category;
  std::optional<std::string> account_id;  // trimmed by the query
};

struct TrendBucketRow {
  std::int64_t bucket_idx = 0;
  UsageTrendPoint point;  // `date` empty; the trend operation fills it
};

struct RollupTrendRow {
  std::string date;
  std::int64_t request_count = 0;
  double cost = 0;
  std::int64_t total_tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
};

// Every integer is clamped at zero; the cost keeps its sign.
struct ModelStatsRow {
  std::string model;
  std::uint64_t request_count = 0;
  std::uint64_t total_tokens = 0;
  double cost = 0;
  std::uint64_t success_count = 0;
  std::uint64_t speed_output = 0;
  std::uint64_t speed_gen_ms = 0;
  std::uint64_t est_output = 0;
  std::uint64_t est_ms = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cacheable = 0;
};

// "SELECT id, url, added_at FROM provider_endpoints WHERE provider_id=?1 AND app_type=?2 AND
// url=?3"
Result<EndpointRenameRow> read_endpoint_rename_row(const Row& row);
// id, meta, settings_config, category, trim(json_extract(meta, '$.authBinding.accountId'))
Result<CodexManagedProviderRow> read_codex_managed_provider_row(const Row& row);
// bucket_idx, request_count, total_cost, total_tokens, input, output, cache creation, cache read
Result<TrendBucketRow> read_trend_bucket_row(const Row& row);
// r.date, request count, cost (REAL), total, input, output, cache creation, cache read
Result<RollupTrendRow> read_rollup_trend_row(const Row& row);
// model, request_count, total_tokens, total_cost, success_count, speed_output, speed_gen_ms,
// est_output, est_ms, cache_read, cacheable
Result<ModelStatsRow> read_model_stats_row(const Row& row);

// The probe's parameters: ?1 request id of the row being imported, ?2 model, ?3 input, ?4 output,
// ?5 cache read tokens, ?6 created_at, ?7 half width of the window in seconds. The one column is
// true when another imported Codex session row with the same figures lies within the window.
std::string_view codex_session_duplicate_sql();

}  // namespace tallowby::database
