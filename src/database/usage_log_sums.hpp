#pragma once
// Sums of the visible request-log rows over a time range, read from the quarter-hour buckets of
// usage_aggregates for every whole bucket and from the rows themselves only at the range's
// edges, split at given instants (local midnights, hour marks). Used by the usage summary, the
// trends and the request-log total.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/request_log_queries.hpp"
#include "database/sqlite.hpp"
#include "database/usage_pricing.hpp"

namespace tallowby::database {

struct LogSums {
  std::int64_t request_count = 0;
  double total_cost = 0;
  std::int64_t input_tokens = 0;  // fresh input
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t success_count = 0;

  void add(const LogSums& o);
};

// The seven sums from column `first` on, in the order of the fields above.
Result<LogSums> read_log_sums(const Row& row, int first);

struct LogSumsQuery {
  std::optional<std::int64_t> start;  // inclusive
  std::optional<std::int64_t> end;    // inclusive
  std::optional<std::int64_t> status_code;
  // Ascending instants; segment i holds [cuts[i-1], cuts[i]) (the first is open below, the last
  // open above).
  std::vector<std::int64_t> cuts;
};

// One entry per segment (cuts.size() + 1), over the visible rows that match the filters.
Result<std::vector<LogSums>> visible_log_sums(Connection& conn, const UsageFilters& filters,
                                              PricingSlot& slot, const LogSumsQuery& query);

// The same per tool (Claude Desktop's rows counted as Claude's), over [start, end].
Result<std::map<std::string, LogSums>> visible_log_sums_by_app(Connection& conn,
                                                               const UsageFilters& filters,
                                                               PricingSlot& slot,
                                                               std::optional<std::int64_t> start,
                                                               std::optional<std::int64_t> end);

// How the provider and model statistics group the log: by provider and tool, or by pricing model
// (`COALESCE(NULLIF(pricing_model, ''), model)`).
enum class StatsGroup { Provider, Model };

// The log half of the provider or model statistics over the visible rows of [start, end] that
// match the filters: a select (for a FROM) whose rows carry the group columns (provider_id,
// app_type, or model), then request_count, total_tokens, total_cost, success_count, latency_sum,
// speed_output, speed_gen_ms, est_output, est_ms, cache_read and cacheable. Several rows may
// share a group (whole buckets, then the rows at the range's edges); the caller sums them.
struct StatsSource {
  std::string select;
  std::vector<SqlValue> params;
};
Result<StatsSource> visible_log_stats_source(Connection& conn, const UsageFilters& filters,
                                             PricingSlot& slot, std::optional<std::int64_t> start,
                                             std::optional<std::int64_t> end, StatsGroup group);

// How often each first-token time occurs among the visible successful rows with one, per group
// key (provider id and tool joined by U+001F, or the pricing model), proxy rows apart from
// imported ones, over the same rows as above: whole UTC days from the day tallies, whole quarter
// hours of the days at the edges from their counts, and the rest from the rows.
struct FirstTokenCounts {
  using Counts = std::vector<std::pair<std::uint64_t, std::int64_t>>;  // (ms, rows)
  std::map<std::string, Counts, std::less<>> proxy;
  std::map<std::string, Counts, std::less<>> imported;
};
Result<FirstTokenCounts> visible_first_token_counts(Connection& conn, const UsageFilters& filters,
                                                    PricingSlot& slot,
                                                    std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end,
                                                    StatsGroup group);

// The instants in (start, end] at which the local calendar date changes, with the date
// ("%Y-%m-%d") of every segment they delimit (one more than instants). A date can label more
// than one segment when the clock steps back over midnight.
struct LocalDaySegments {
  std::vector<std::int64_t> cuts;
  std::vector<std::string> dates;
};
Result<LocalDaySegments> local_day_segments(std::int64_t start, std::int64_t end);

// The local calendar time of a Unix time (error "无法解析本地时间戳: {}").
Result<std::tm> local_tm(std::int64_t unix_secs);

}  // namespace tallowby::database
