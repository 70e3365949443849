#pragma once
// Folding old request-log rows into per-day totals: `rollup_and_prune` adds the rows older than
// the cut-off into `usage_daily_rollups` (costs summed exactly as decimals), leaves receipts for
// pruned Gemini session rows and deletes the old rows, all in one savepoint. Called by the
// periodic database maintenance with a retention of 30 days.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::database {
class Database;
class Connection;
}  // namespace tallowby::database

namespace tallowby::database::dao {

// The cut-off in Unix seconds: local midnight starting the day after `now - retain_days`
// (01:00 when that midnight does not exist; the earlier instant when it exists twice).
Result<std::int64_t> rollup_cutoff(std::chrono::system_clock::time_point now,
                                   std::int64_t retain_days);

// An SQL condition over the request-log row `alias`, false for an imported session row that
// repeats a successful proxied request within ten minutes.
std::string proxy_duplicate_filter(std::string_view alias);

// Rolls up and deletes the request-log rows older than the cut-off; the number deleted. Runs the
// handle's `rollup_cost_backfill` first and raises its `on_usage_log_recorded` when rows went.
Result<std::int64_t> rollup_and_prune(const Database& db, std::int64_t retain_days);

// Registers the exact decimal SQL functions the roll-up uses on `conn`:
// tallowby_decimal_sum(x) (aggregate; NULL for no non-NULL input) and
// tallowby_decimal_add(a, b) (NULL counts as 0), both giving six-decimal cost text.
Status register_decimal_functions(Connection& conn);

}  // namespace tallowby::database::dao
