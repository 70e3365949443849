#pragma once
// Derived state of the request log that the usage statistics read instead of scanning every
// row: the set of imported session rows that a successful proxy row already counts (hidden
// rows), and quarter-hour sums of the visible rows per tool, provider, pricing model and status.
// Both are rebuilt from proxy_request_logs alone and kept in step by connection-local triggers,
// so every insert, update, delete and prune changes them in its own transaction; the SQL export
// leaves them out. The opening sequence and the restore and import call
// `ensure_usage_aggregates` on the read-write connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

inline constexpr std::string_view kUsageHiddenTable = "usage_log_hidden";
inline constexpr std::string_view kUsageBucketTable = "usage_log_buckets";
// Per bucket, tool, provider and pricing model: how many visible successful rows had each
// first-token time, apart for proxy and imported rows (the medians of the statistics).
inline constexpr std::string_view kUsageFirstTokenTable = "usage_log_first_tokens";
// Width of one bucket; every time zone offset in use is a whole number of quarter hours.
inline constexpr std::int64_t kUsageBucketSecs = 900;

// True for the tables above (and anything prefixed like them): not exported.
bool is_usage_aggregate_table(std::string_view name);

// Creates the tables when missing, installs the triggers on this connection and rebuilds the
// contents when they do not account for every log row. A file whose request log lacks the
// current columns is left alone.
Status ensure_usage_aggregates(Connection& conn);
// Recomputes both tables from proxy_request_logs.
Status rebuild_usage_aggregates(Connection& conn);

// Inserts into the log made on `conn` between begin and finish (inside one transaction, with
// nothing else changing the log meanwhile) leave the derived tables to `finish_batched_upkeep`,
// which settles them for the whole batch in a few statements instead of per row. A connection
// without the derived tables gives an inactive batch, and finishing it does nothing.
// `drop_insert_triggers` also takes the per-row insert triggers away until the batch is finished
// (or rolled back): each insert then runs faster, but putting them back costs a few milliseconds,
// which pays only for batches of some hundreds of rows.
struct UsageUpkeepBatch {
  bool active = false;
  std::int64_t first_rowid = 0;  // the largest rowid before the batch
  bool insert_triggers_dropped = false;
};
Result<UsageUpkeepBatch> begin_batched_upkeep(Connection& conn, bool drop_insert_triggers = false);
Status finish_batched_upkeep(Connection& conn, const UsageUpkeepBatch& batch);

// True for every log row except a hidden session row (alias of proxy_request_logs).
std::string visible_log_condition(std::string_view alias);

// The start of the bucket that holds `t` (floor to kUsageBucketSecs).
std::int64_t usage_bucket_start(std::int64_t t);

}  // namespace tallowby::database
