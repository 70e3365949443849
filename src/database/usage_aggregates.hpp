#pragma once
// Derived state of the request log that the usage statistics read instead of scanning every
// row: the set of imported session rows that a successful proxy row already counts (hidden
// rows), quarter-hour sums of the visible rows per tool, provider, pricing model and status, and
// the counts of their first-token times per quarter hour and per day.
// All are rebuilt from proxy_request_logs alone and kept in step by connection-local triggers,
// so every insert, update, delete and prune changes them in its own transaction; the SQL export
// leaves them out. The opening sequence and the restore and import call
// `ensure_usage_aggregates` on the read-write connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

inline constexpr std::string_view kUsageHiddenTable = "usage_log_hidden";
inline constexpr std::string_view kUsageBucketTable = "usage_log_buckets";
// Per bucket, tool, provider and pricing model: how many visible successful rows had each
// first-token time, apart for proxy and imported rows (the medians of the statistics).
inline constexpr std::string_view kUsageFirstTokenTable = "usage_log_first_tokens";
// The same counts per UTC day, tool, provider, pricing model and kind (proxy or imported), each
// day's times in one tally blob (below): a long range reads a few rows per day, not one per time.
inline constexpr std::string_view kUsageFirstTokenDayTable = "usage_log_first_token_days";
// Additions to the day tallies not yet folded into their blobs, each a day, key, time and number
// of rows (the columns of kUsageFirstTokenTable, keys repeating), appended in the order written:
// a batch of a few rows appends to the last page instead of rewriting whole tallies, and the
// additions are folded into the blobs in bulk. A day's counts are its tally plus its pending
// additions.
inline constexpr std::string_view kUsageFirstTokenDayPendingTable =
    "usage_log_first_token_day_pending";
// One row: the layout version of the tables above. A file with another version has them
// dropped and rebuilt from the log.
inline constexpr std::string_view kUsageLayoutTable = "usage_log_layout";
inline constexpr std::int64_t kUsageLayoutVersion = 2;
// Width of one bucket; every time zone offset in use is a whole number of quarter hours.
inline constexpr std::int64_t kUsageBucketSecs = 900;
inline constexpr std::int64_t kUsageDaySecs = 86400;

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
struct UsageUpkeepOptions {
  // False when the batch inserts no imported session rows: the look-up of proxy rows counting
  // them is left out.
  bool session_rows = true;
  // Adds the batch's first-token times to the day tallies' pending additions instead of
  // merging them into the tallies at once: a tally spans pages, rewritten at every commit. The
  // additions are folded in once they are many.
  bool pending_day_tallies = false;
  // Lists first which (tool, imported source) pairs have rows at all, and seeks older session
  // rows for those alone: a few statements more per batch, a few index seeks fewer per row.
  bool narrow_session_probe = false;
  // The tools of the batch's counting proxy rows, when the caller knows them (more will do):
  // the probe then seeks the pairs listed for those tools, and the connection keeps each tool's
  // list for later batches while nothing else changes the database (see
  // `note_batched_upkeep_committed`).
  std::optional<std::vector<std::string>> counting_tools;
  // For a batch of many inserts (an import): the log's insert triggers, idle while a batch is
  // open, are taken away until it finishes, inside its transaction (a rollback puts them back).
  // An insert into a table with triggers journals every page it changes, for each statement;
  // without them it journals none. Taking them away and putting them back prepares every
  // cached statement of the connection again, which only a batch of many rows pays back.
  bool set_aside_insert_triggers = false;
};
struct UsageUpkeepBatch {
  bool active = false;
  std::int64_t first_rowid = 0;  // the largest rowid before the batch
  bool session_rows = true;
  bool pending_day_tallies = false;
  bool narrow_session_probe = false;
  std::optional<std::vector<std::string>> counting_tools;
  bool insert_triggers_set_aside = false;
};
Result<UsageUpkeepBatch> begin_batched_upkeep(Connection& conn, UsageUpkeepOptions options = {});
// Settles the batch's rows and puts set-aside insert triggers back.
Status finish_batched_upkeep(Connection& conn, const UsageUpkeepBatch& batch);
// Settles the batch's rows and opens the next batch with the same options, the insert triggers
// staying aside: before an update or delete of a log row in the middle of a batch.
Result<UsageUpkeepBatch> settle_batched_upkeep(Connection& conn, const UsageUpkeepBatch& batch);
// After the commit of a transaction whose only changes were batches given `counting_tools`
// (proxy rows, and the imported rows they replace: no pair is added): the pairs listed stay
// known for the next batch.
// Anything else that changes the database, on this connection or another, makes them be
// listed again.
void note_batched_upkeep_committed(Connection& conn);
// Folds the pending additions into the day tallies (inside the caller's transaction, if any).
Status fold_pending_day_tallies(Connection& conn);

// A tally blob of kUsageFirstTokenDayTable: first-token times ascending, each written as its
// distance from the time before (the first as itself) in an unsigned LEB128 varint, followed by
// its number of rows as a zigzag varint, never zero. A negative time is kept as 0, which is how
// the medians read it. The connection's functions usage_ft_add(tally, ms, n),
// usage_ft_merge(tally, tally) and the aggregate usage_ft_build(ms, n) write them.
using FirstTokenTally = std::vector<std::pair<std::uint64_t, std::int64_t>>;  // (ms, rows)
std::string encode_first_token_tally(const FirstTokenTally& ascending);

// Reads a tally blob entry by entry.
class FirstTokenTallyReader {
 public:
  explicit FirstTokenTallyReader(std::string_view bytes) : bytes_(bytes) {}
  // The next entry; false at the end, or when the blob is not a tally (then `bad()`).
  bool next(std::uint64_t& ms, std::int64_t& rows) {
    if (pos_ >= bytes_.size()) {
      return false;
    }
    std::uint64_t step = 0;
    std::uint64_t zigzag = 0;
    if (!varint(step) || !varint(zigzag) || zigzag == 0 || (started_ && step == 0) || step > ~ms_) {
      bad_ = true;
      pos_ = bytes_.size();
      return false;
    }
    ms_ += step;
    started_ = true;
    ms = ms_;
    rows = static_cast<std::int64_t>(zigzag >> 1) ^ -static_cast<std::int64_t>(zigzag & 1);
    return true;
  }
  bool bad() const { return bad_; }
  // The offset of the next entry.
  std::size_t position() const { return pos_; }

 private:
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && pos_ < bytes_.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes_[pos_++]);
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        return true;
      }
    }
    return false;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::uint64_t ms_ = 0;
  bool started_ = false;
  bool bad_ = false;
};

// True for every log row except a hidden session row (alias of proxy_request_logs).
std::string visible_log_condition(std::string_view alias);

// The start of the bucket of `width` seconds (a quarter hour unless given) that holds `t`.
std::int64_t usage_bucket_start(std::int64_t t, std::int64_t width = kUsageBucketSecs);

}  // namespace tallowby::database
