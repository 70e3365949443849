#pragma once
// The usage statistics behind the usage page: the summary, the trend points, the per-provider
// and per-model statistics, the request-log page with its cached total and a single request's
// detail. Each operation holds the connection lock for its whole run; the commands call them on
// the blocking pool. Also the shared query pieces (date filters, local calendar days, speed
// conditions, first-token medians) and the completion of missing request costs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/request_log_queries.hpp"
#include "database/row_readers.hpp"
#include "database/usage_pricing.hpp"
#include "models/record.hpp"
#include "models/usage_display.hpp"

namespace tallowby::database {

struct UsageSummary {
  std::int64_t total_requests = 0;
  std::string total_cost = "0.000000";
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t total_cache_creation_tokens = 0;
  std::int64_t total_cache_read_tokens = 0;
  float success_rate = 0;
  std::int64_t real_total_tokens = 0;
  double cache_hit_rate = 0;
};

struct AppUsageSummary {
  std::string app_type;
  UsageSummary summary;
};

// One trend point; `date` is the bucket's start as RFC 3339 local time.
using DailyStats = UsageTrendPoint;

struct ProviderStats {
  std::string provider_id;
  std::string app_type;
  std::string provider_name;
  std::int64_t request_count = 0;
  std::int64_t total_tokens = 0;
  std::string total_cost;
  float success_rate = 0;
  std::uint64_t avg_latency_ms = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cacheable_input_tokens = 0;
  std::uint64_t speed_output_tokens = 0;
  std::uint64_t speed_generation_ms = 0;
  std::uint64_t est_speed_output_tokens = 0;
  std::uint64_t est_speed_duration_ms = 0;
  std::optional<std::uint64_t> first_token_median_ms;
  std::optional<std::uint64_t> est_first_token_median_ms;
};

struct ModelStats {
  std::string model;
  std::uint64_t request_count = 0;
  std::uint64_t total_tokens = 0;
  std::string total_cost;
  std::string avg_cost_per_request;
  float success_rate = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cacheable_input_tokens = 0;
  std::uint64_t speed_output_tokens = 0;
  std::uint64_t speed_generation_ms = 0;
  std::uint64_t est_speed_output_tokens = 0;
  std::uint64_t est_speed_duration_ms = 0;
  std::optional<std::uint64_t> first_token_median_ms;
  std::optional<std::uint64_t> est_first_token_median_ms;
};

struct PaginatedLogs {
  std::vector<RequestLogDetail> data;
  std::uint32_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
};

struct UsageRange {
  std::optional<std::int64_t> start;  // Unix seconds, inclusive
  std::optional<std::int64_t> end;    // Unix seconds, inclusive
};

Result<UsageSummary> get_usage_summary(const Database& db, const UsageRange& range,
                                       const UsageFilters& filters);
// Hourly points for a range of at most one day, daily points beyond. `now` stands in for the
// current time when the range has no end.
Result<std::vector<DailyStats>> get_usage_trends(const Database& db, const UsageRange& range,
                                                 const UsageFilters& filters);
Result<std::vector<DailyStats>> get_usage_trends_at(const Database& db, const UsageRange& range,
                                                    const UsageFilters& filters, std::int64_t now);
Result<std::vector<ProviderStats>> get_provider_stats(const Database& db, const UsageRange& range,
                                                      const UsageFilters& filters);
Result<std::vector<ModelStats>> get_model_stats(const Database& db, const UsageRange& range,
                                                const UsageFilters& filters);
Result<PaginatedLogs> get_request_logs(const Database& db, const models::LogFilters& filters,
                                       std::uint32_t page, std::uint32_t page_size);
Result<std::optional<RequestLogDetail>> get_request_detail(const Database& db,
                                                           std::string_view request_id);

// A summary from a row of the seven sums (requests, cost as a real number, fresh input, output,
// cache creation, cache read, successes); the per-tool form reads the tool first.
Result<UsageSummary> usage_summary_from_row(const Row& row);
Result<AppUsageSummary> app_usage_summary_from_row(const Row& row);

// The first local calendar day ("%Y-%m-%d") with matching usage, in the log or the roll-ups.
Result<std::optional<std::string>> first_usage_date(const Database& db,
                                                    const UsageFilters& filters);
// One summary per tool over the range (Claude Desktop counted as Claude), log rows and whole
// roll-up days together; tools without requests and tokens are left out. The app filter is
// not used.
Result<std::vector<AppUsageSummary>> usage_summary_by_app(const Database& db,
                                                          const UsageRange& range,
                                                          const UsageFilters& filters);
// The imported rows of one tool session.
Result<UsageSummary> session_usage_summary(const Database& db, std::string_view app_type,
                                           std::string_view session_id);

// The same operations over the plain statements they were first written with: the duplicate
// exclusion built for each query as a self-join or a per-row lookup, and local time computed per
// row. Same answers, far slower on a large log; the differential tests and bench/db compare the
// operations above against these.
Result<UsageSummary> reference_usage_summary(const Database& db, const UsageRange& range,
                                             const UsageFilters& filters);
Result<std::vector<DailyStats>> reference_usage_trends_at(const Database& db,
                                                          const UsageRange& range,
                                                          const UsageFilters& filters,
                                                          std::int64_t now);
Result<std::vector<ProviderStats>> reference_provider_stats(const Database& db,
                                                            const UsageRange& range,
                                                            const UsageFilters& filters);
Result<std::vector<ModelStats>> reference_model_stats(const Database& db, const UsageRange& range,
                                                      const UsageFilters& filters);
Result<PaginatedLogs> reference_request_logs(const Database& db, const models::LogFilters& filters,
                                             std::uint32_t page, std::uint32_t page_size);

// ---- Shared query pieces --------------------------------------------------------------------

// Whole local calendar days ("%Y-%m-%d") inside a range.
struct DayRange {
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  bool empty = false;
};
Result<DayRange> usage_day_range(const UsageRange& range);

// Log rows (alias l, providers p): duplicate exclusion, bounds, filters.
Result<SqlFilter> request_log_date_filter(Connection& conn, const UsageFilters& filters,
                                          PricingSlot& slot, const UsageRange& range);
// Roll-up rows (alias r, providers p2) of the day range, plus the filters.
Result<SqlFilter> rollup_date_filter(Connection& conn, const UsageFilters& filters,
                                     PricingSlot& slot, const DayRange& days);
// The providers join, only when a provider-name filter needs it.
std::string providers_join_clause(const UsageFilters& filters, std::string_view alias,
                                  std::string_view providers_alias);
std::string proxy_speed_condition(std::string_view alias);
std::string session_speed_condition(std::string_view alias);

// Medians of first-token times per group key (two-column keys joined by U+001F).
struct FirstTokenMedians {
  std::map<std::string, std::uint64_t, std::less<>> proxy;
  std::map<std::string, std::uint64_t, std::less<>> imported;
};
Result<FirstTokenMedians> first_token_stats_query(Connection& conn,
                                                  const std::vector<std::string>& keys,
                                                  std::string_view from_text,
                                                  std::string_view where_text,
                                                  const std::vector<SqlValue>& params);
// Median of a non-empty list (mean of the two middle values, rounded down, for even sizes).
std::uint64_t median_ms(std::vector<std::uint64_t> values);

// RFC 3339 local time with numeric offset, no fraction.
Result<std::string> local_rfc3339(std::int64_t unix_secs);
// The first local instant of a "%Y-%m-%d" day: its midnight (the earlier one when it occurs
// twice), or the end of the clock change when the day skips 00:00. The current time only for a
// text that is not a date.
std::string local_midnight_rfc3339(std::string_view date);

// ---- Cost completion -------------------------------------------------------------------------

// Prices by model name as looked up (models without prices are not kept).
using PriceCache = std::map<std::string, ModelPrices, std::less<>>;
// A model's prices through the cache (looked up once per run; a model without prices is asked
// again). A stored price that is not a number is an error naming the price.
Result<std::optional<ModelPrices>> cached_model_prices(Connection& conn, PriceCache& cache,
                                                       std::string_view model);
// Fills the five costs of a row that has tokens but no cost, from current prices, and updates
// the table row. True when it wrote new costs.
Result<bool> recompute_request_costs(Connection& conn, RequestLogDetail& row, PriceCache& cache);

// Completes every row that has tokens and no cost (only the rows whose models a price change of
// `model_id` touches, when given) in one deferred transaction: all of them or, on an error,
// none. The caller holds the connection with no transaction open. The number of rows completed.
Result<std::uint64_t> backfill_usage_costs_on_connection(Connection& conn,
                                                         std::optional<std::string_view> model_id);
// The same under the connection lock, for every row or for one model's.
Result<std::uint64_t> backfill_missing_usage_costs(const Database& db);
Result<std::uint64_t> backfill_usage_costs_for_model(const Database& db, std::string_view model_id);

// ---- Single-row reads -------------------------------------------------------------------------

// Each binds `params` (exactly as many as the statement has, else the wrong-parameter-count
// error), steps once and reads the first row's fixed columns; no row is the no-rows error
// (Connection::kNoRowsText), a column of another type the column-type error.
Result<bool> query_row_bool(Statement& stmt, std::span<const SqlValue> params);
Result<std::optional<std::int64_t>> query_row_optional_i64(Statement& stmt,
                                                           std::span<const SqlValue> params);
Result<std::optional<std::string>> query_row_optional_text(Statement& stmt,
                                                           std::span<const SqlValue> params);

// JSON forms of the records.
const models::RecordDesc<UsageSummary>& record_desc(models::Tag<UsageSummary>);
const models::RecordDesc<AppUsageSummary>& record_desc(models::Tag<AppUsageSummary>);
const models::RecordDesc<UsageTrendPoint>& record_desc(models::Tag<UsageTrendPoint>);
const models::RecordDesc<ProviderStats>& record_desc(models::Tag<ProviderStats>);
const models::RecordDesc<ModelStats>& record_desc(models::Tag<ModelStats>);
const models::RecordDesc<RequestLogDetail>& record_desc(models::Tag<RequestLogDetail>);
const models::RecordDesc<PaginatedLogs>& record_desc(models::Tag<PaginatedLogs>);

}  // namespace tallowby::database

TALLOWBY_RECORD_EXTERN(::tallowby::database::UsageSummary);
TALLOWBY_RECORD_EXTERN(::tallowby::database::AppUsageSummary);
TALLOWBY_RECORD_EXTERN(::tallowby::database::UsageTrendPoint);
TALLOWBY_RECORD_EXTERN(::tallowby::database::ProviderStats);
TALLOWBY_RECORD_EXTERN(::tallowby::database::ModelStats);
TALLOWBY_RECORD_EXTERN(::tallowby::database::RequestLogDetail);
TALLOWBY_RECORD_EXTERN(::tallowby::database::PaginatedLogs);
