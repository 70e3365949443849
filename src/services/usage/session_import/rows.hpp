#pragma once
// What every session-usage importer shares about the rows it writes into proxy_request_logs:
// the checks against counting a request twice (its request id already stored, a successful
// proxy row of the same request, an earlier Codex session row, Grok Build traffic through the
// proxy), the time-stamp reading, the costs priced with the request logger's own formula, and
// the read-back of a stored row. All checks run on a connection the caller holds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "database/usage_pricing.hpp"
#include "proxy/usage/parser.hpp"

namespace tallowby::database {
class Connection;
class Statement;
class SqlValue;
}  // namespace tallowby::database

namespace tallowby::services::usage::session_import {

// How far apart in seconds an imported row and the proxy row it repeats may lie.
inline constexpr std::int64_t kDuplicateWindowSecs = 600;

// The facts of one imported row that the checks compare.
struct ImportedUsageKey {
  std::string app_type;
  std::string data_source;
  std::string model;
  std::int64_t created_at = 0;  // Unix seconds
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
};

// Any row with the request id, whatever its source. Error "查询 request_id 失败: {}".
Result<bool> request_log_exists(database::Connection& conn, std::string_view request_id);
// A successful proxy row of the same tool (a Claude Code row also matches Claude Desktop's)
// with the same counts and a compatible model within 600 s. Error "查询重复代理用量日志失败: {}".
Result<bool> proxy_duplicate_exists(database::Connection& conn, const ImportedUsageKey& key);
// Whether any proxy row of the tool (Claude Code's with Claude Desktop's) is stored: when none
// is, `proxy_duplicate_exists` is false for every key of that tool until a proxy row is written
// (a writer asks once per transaction). True when the question fails.
bool proxy_rows_may_exist(database::Connection& conn, std::string_view app_type);
// The request id is stored, else `proxy_duplicate_exists`.
Result<bool> request_id_already_logged(database::Connection& conn, std::string_view request_id,
                                       const ImportedUsageKey& key);
// Another imported Codex row (another request id) with the same model and counts within 600 s.
// Error "查询疑似重复 Codex 会话用量失败: {}".
Result<bool> find_suspected_codex_duplicate(database::Connection& conn, std::string_view request_id,
                                            const ImportedUsageKey& key);
// A Grok Build request, successful or not, through the proxy within 600 s of the time.
// Error "查询 Grok 接管活动失败: {}".
Result<bool> grok_takeover_activity_near(database::Connection& conn, std::int64_t unix_secs);

// RFC 3339 text as Unix milliseconds (rounded down); none when it does not parse.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);
// Unix seconds (rounded down) of the time stamp, else of now.
std::int64_t created_at_of(const std::optional<std::string>& timestamp);

// The five cost texts of a row: input, output, cache read, cache creation, total (US dollars).
struct UsageCost {
  std::string input = "0";
  std::string output = "0";
  std::string cache_read = "0";
  std::string cache_creation = "0";
  std::string total = "0";
};

// The request logger's cost formula, as plain decimal texts; all "0" without prices (and for
// amounts beyond the decimal range, which the cost back-fill then leaves alone too).
UsageCost cost_breakdown(std::string_view app_id, const proxy::usage::TokenUsage& usage,
                         const std::optional<database::ModelPrices>& prices,
                         const core::Decimal& multiplier);

// The same with the input count's meaning given (true: it contains the cached tokens).
UsageCost cost_breakdown_for_input(const proxy::usage::TokenUsage& usage,
                                   const std::optional<database::ModelPrices>& prices,
                                   const core::Decimal& multiplier, bool input_includes_cache);

// The shortest plain decimal text (no exponent) that reads back as `d`: a tool's own cost.
std::string plain_decimal_text(double d);

// Prices by exact model text, found or not, for one file's write phase.
using ModelPriceCache = std::unordered_map<std::string, std::optional<database::ModelPrices>>;
// The model's prices, looked up once per cache.
const std::optional<database::ModelPrices>& cached_prices(database::Connection& conn,
                                                          ModelPriceCache& cache,
                                                          const std::string& model);

// A stored request-log row as an importer reads it back.
struct StoredUsageRow {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::string cost_multiplier;
  std::string model;
  std::string provider_id;
  std::int64_t input_token_semantics = 0;
};
// The statement whose row `load_stored_usage_row` reads (?1 request id, ?2 app id).
inline constexpr std::string_view kStoredUsageRowSql =
    "SELECT input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
    "COALESCE(cost_multiplier,'1'), model, provider_id, input_token_semantics FROM "
    "proxy_request_logs WHERE request_id = ?1 AND app_type = ?2";
Result<std::optional<StoredUsageRow>> load_stored_usage_row(database::Statement& stmt,
                                                            std::string_view request_id,
                                                            std::string_view app_id);

// "INSERT OR IGNORE INTO proxy_request_logs ({columns}) VALUES (?1, ..., ?{width})": a new row
// alone.
std::string insert_row_sql(std::string_view columns, std::size_t width);

// New rows of one writer, gathered and then inserted by one statement over value_rows: a
// statement per row pays for the request log's insert-trigger programs and a statement journal
// of every page it touches at each row, one statement for the group pays once. The writer adds
// only rows its checks found new, flushes before anything that reads or changes the log's rows
// (a row of the group, an update, the upkeep of the batch, a commit), and the flush fails unless
// every row went in: the writer then writes its transaction again a row at a time, which
// settles each row's own outcome.
class NewRowGroup {
 public:
  // `columns`: the insert's column list; each row brings one value per column.
  NewRowGroup(std::string_view columns, std::size_t width, std::size_t max_rows = 64);
  ~NewRowGroup();
  NewRowGroup(const NewRowGroup&) = delete;
  NewRowGroup& operator=(const NewRowGroup&) = delete;

  bool holds(const std::string& request_id) const { return ids_.contains(request_id); }
  bool full() const { return ids_.size() >= max_rows_; }
  bool empty() const { return ids_.empty(); }
  // The row's values (its request id first), moved in.
  void add(std::string request_id, std::span<database::SqlValue> row);
  // Inserts the rows gathered; an error when the statement failed or did not insert them all
  // (what it inserted is undone with the transaction the caller then rolls back).
  Status flush(database::Connection& conn);
  // Drops the rows gathered (their transaction was rolled back).
  void clear();

 private:
  std::string sql_;
  std::size_t width_;
  std::size_t max_rows_;
  std::vector<database::SqlValue> values_;
  std::unordered_set<std::string> ids_;
};

}  // namespace tallowby::services::usage::session_import
