#pragma once
// The request log's writer: prices one answer's usage with exact decimals, settles a request id
// used before (same values: nothing; an imported session-log row: replaced; otherwise a
// collision key) and inserts the row of proxy_request_logs. Runs on a blocking worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "database/usage_pricing.hpp"
#include "proxy/usage/parser.hpp"

namespace tallowby::proxy::usage {

// The four prices per million tokens of one `model_pricing` row.
using ModelPrice = database::ModelPrices;

struct CostBreakdown {
  core::Decimal input_cost;
  core::Decimal output_cost;
  core::Decimal cache_read_cost;
  core::Decimal cache_creation_cost;
  core::Decimal total_cost;
};

// Fails only when the arithmetic leaves the decimal range.
Result<CostBreakdown> calculate_cost(const TokenUsage& usage, const ModelPrice& price,
                                     const core::Decimal& multiplier, bool input_includes_cache);
// codex, gemini, grokbuild and agy report input with the cached tokens included.
bool input_includes_cache_tokens(std::string_view app_id);
// "response" or "request"; unknown apps and unreadable settings give "response".
std::string resolve_pricing_model_source(const database::Database& db, std::string_view app_id);
// The price through the database's read-through cache; none when the model has no row.
Result<std::optional<ModelPrice>> cached_model_price(const database::Database& db,
                                                     std::string_view model);

struct RequestLogEntry {
  std::optional<std::uint64_t> first_token_ms;
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::string request_model;
  std::string pricing_model;
  std::string cost_multiplier;
  TokenUsage usage;
  std::optional<std::string> error_message;
  std::optional<std::string> session_id;
  std::optional<std::string> provider_type;
  std::uint64_t latency_ms = 0;
  std::optional<CostBreakdown> cost;
  std::uint16_t status_code = 0;
  bool is_streaming = false;
  // Seconds since the epoch; none: the time of writing (a spooled row keeps its own).
  std::optional<std::int64_t> created_at;
};

// What one answered request hands to the writer.
struct UsageJob {
  std::optional<std::uint64_t> first_token_ms;
  std::string app_type;
  std::string pricing_request_model;
  std::string model;
  std::string request_id;
  std::string provider_id;
  std::string request_model;
  TokenUsage usage;
  std::uint64_t latency_ms = 0;
  std::uint16_t status_code = 0;
  bool is_streaming = false;
  std::optional<std::string> session_id;
  core::Decimal cost_multiplier = core::Decimal::from_i64(1);
  // Why the answer broke off after it had begun (a stream cut by a time-out, say); none when
  // it came whole.
  std::optional<std::string> error_message;
};

Status record_usage_job(const database::Database& db, const UsageJob& job);
Status log_request_with_cost(const database::Database& db, const UsageJob& job,
                             std::string_view pricing_model);
// The row of an answered request, priced (no database write).
Result<RequestLogEntry> priced_entry(const database::Database& db, const UsageJob& job,
                                     std::string_view pricing_model);
struct FailedRequest {
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::string request_model;
  std::uint16_t status_code = 0;
  std::string error_message;
  std::uint64_t latency_ms = 0;
  bool is_streaming = false;
  std::optional<std::string> session_id;
  std::optional<std::string> provider_type;
};
Status log_failed_request(const database::Database& db, const FailedRequest& request);
// Inserts (or skips, replaces, or writes under a collision key) and, when a row changed, raises
// the database handle's usage-log-recorded hook. A row the database refuses is kept in the
// request-log spool (request_log_spool.hpp), and the error says so.
Status insert_request_log(const database::Database& db, const RequestLogEntry& entry);
// The same on a connection the caller holds; true when a row changed (the caller raises the
// hook).
Result<bool> insert_request_log_locked(database::Connection& conn, const RequestLogEntry& entry);

// What a replay of the request-log spool came to.
struct SpoolReplay {
  std::size_t written = 0;  // rows now in the log
  std::size_t already = 0;  // rows the log held already (a replay cut short before)
  std::size_t kept = 0;     // rows still in the spool (the database refuses them still)
  std::size_t refused = 0;  // rows a sound database refused for themselves: dropped, logged
  std::size_t unreadable = 0;
};
// Writes the spooled rows into the log, each once (a row already there is left alone), when
// the database takes writes; keeps in the spool what it does not take. For start-up, after a
// restore, and for the usage writer once its slices commit again.
Result<SpoolReplay> replay_request_log_spool(const database::Database& db);

// Writes the rows of answered requests in batches through the held main connection: `submit`
// queues a row; one drain at a time runs on `post` (a blocking worker) and, until it has caught
// up, lets the rows of `gather` gather (not when a whole slice already waits), then writes
// everything queued so far, a slice per transaction with the usage statistics' derived tables
// brought up to date once per slice. At most `max_queued` rows wait in memory: past that,
// `submit` waits until the worker has taken the queue, so no row is ever dropped. A slice that
// rolls back is tried once more, and then its rows (like any row the database refuses) go to
// the request-log spool, replayed once slices commit again on a sound database. `flush` waits
// (at most `limit`) until every submitted row was written; the destructor flushes.
class UsageWriter {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // Without the pause, one request after another would each wake a worker and commit a
  // transaction of one row; with it, a busy proxy wakes a worker and commits once per pause.
  static constexpr std::chrono::milliseconds kGather{20};
  // About 2 MB of packed rows.
  static constexpr std::size_t kMaxQueued = 8192;
  UsageWriter(database::Database db, Post post, std::chrono::milliseconds gather = kGather,
              std::size_t max_queued = kMaxQueued);
  ~UsageWriter();
  UsageWriter(const UsageWriter&) = delete;
  UsageWriter& operator=(const UsageWriter&) = delete;

  void submit(UsageJob job);
  // Queues the row `make` gives when the worker comes to it (none: no row), in its turn among
  // the others: what it takes to make the row (reading a stream's usage events) is done off the
  // request path.
  using MakeJob = std::function<std::optional<UsageJob>()>;
  void submit_later(MakeJob make);
  // False when rows were still pending at the limit.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also held by a drain in flight
};

// The request id of a row: "session:<message id>" for the two Claude apps,
// "session:<app>:<provider>:<message id>" otherwise, a fresh UUID without a message id.
std::string build_usage_request_id(const TokenUsage& usage, std::string_view app_id,
                                   std::string_view provider_id);

}  // namespace tallowby::proxy::usage
