#pragma once
// Pieces shared by the usage statistics and the request-log page: the condition builder, the
// tool / provider / model filter conditions, the fixed SQL expressions over request-log rows,
// the model-family folding of the model filter, the exclusion of imported session rows that
// duplicate proxy rows, the reuse rule of the cached request-log total and the row reader of
// the request log. Every user value travels as a bound parameter; only aliases chosen by the
// program and integers computed here are written into SQL text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "database/usage_pricing.hpp"
#include "models/usage_display.hpp"

namespace tallowby::database {

// SQL conditions with their parameters, one parameter per "?" in the order the conditions
// were added.
struct SqlFilter {
  std::vector<std::string> conditions;
  std::vector<SqlValue> params;

  void push_condition(std::string condition) { conditions.push_back(std::move(condition)); }
  void push_i64(std::string condition, std::int64_t v) {
    conditions.push_back(std::move(condition));
    params.emplace_back(v);
  }
  void push_text(std::string condition, std::string v) {
    conditions.push_back(std::move(condition));
    params.emplace_back(std::move(v));
  }
  // Each condition as "AND <condition>", joined by single spaces (for an existing WHERE).
  std::pair<std::string, std::vector<SqlValue>> into_and_suffix() &&;
};

// "WHERE " + conditions joined by " AND ", or "" without conditions; parameters unchanged.
std::pair<std::string, std::vector<SqlValue>> usage_filter_and(SqlFilter filter);

// The shown provider name: the provider's name, the fixed label of an imported-session provider
// id, or the raw id.
std::string provider_name_expr(std::string_view providers_alias, std::string_view log_alias);
std::string pricing_model_expr(std::string_view alias);
std::string data_source_expr(std::string_view alias);
// True for the row aliases of a trigger body (NEW, OLD).
bool is_trigger_row(std::string_view alias);
// `lhs IN (list)` for `list`, quoted constants separated by commas. With `per_row` it is written
// as comparisons joined by OR (the same answer, NULL included): for a constant list of more than
// two values SQLite builds a lookup table each time the statement runs, which a trigger program
// does once per changed row. Kept as IN where an index can look the values up.
std::string constant_in_list(std::string_view lhs, std::string_view list, bool per_row);
// `expr` trimmed, with everything up to and including its last "/" removed.
std::string model_basename_expr(std::string_view expr);
// The fresh input tokens of a request-log or roll-up row (cache tokens removed where the tool's
// input count includes them). `alias` may be empty (NEW or OLD: written for a trigger body).
std::string input_tokens_sql_expr(std::string_view alias);
// The tool a row counts for in the statistics: Claude Desktop's rows count as Claude's.
std::string usage_app_group_expr(std::string_view app_column);
// Fresh input + output + cache creation + cache read.
std::string total_tokens_sql_expr(std::string_view alias);

// Usage filters of one statistics query.
struct UsageFilters {
  std::optional<std::string> app_type;
  std::optional<std::string> provider_name;
  std::optional<std::string> model;
};

// Appends the tool, provider-name and model conditions that are set. The model filter loads the
// price index into `slot` once per run.
Status usage_query_sql(Connection& conn, const UsageFilters& filters, PricingSlot& slot,
                       std::string_view alias, std::string_view providers_alias, SqlFilter& filter);

// The model whose prices `model` shares through an effort or tier variant, or `model` itself.
Result<std::string> pricing_family_model(const PricingIndex& index, std::string_view model);
// The model without "-tiered" when it is a tiered model, else none.
std::optional<std::string> tiered_base_model(std::string_view model);

// Whether a proxied row (request id, model, request model) and another row (model, app type,
// data-source expression) name the same model.
std::string usage_sql_expr(std::string_view proxy_request_id, std::string_view proxy_model,
                           std::string_view proxy_request_model, std::string_view session_model,
                           std::string_view session_app_type, std::string_view session_data_source);

// Imported sources whose rows can repeat a proxy row (an SQL list), and how far apart in seconds
// the two rows may be.
inline constexpr std::string_view kSessionDuplicateSources =
    "'session_log', 'codex_session', 'gemini_session', 'opencode_session'";
inline constexpr std::int64_t kSessionDuplicateWindowSecs = 600;

// Per-row form: true for every row except an imported session row that a successful proxy row
// already counts.
std::string session_dedup_row_condition(std::string_view alias);
// The exclusion condition for the range, in the cheaper of its two forms ("1 = 1" when the
// range has no proxy or no session rows).
Result<std::string> session_dedup_condition(Connection& conn, std::string_view alias,
                                            std::optional<std::int64_t> start,
                                            std::optional<std::int64_t> end);

// The filter key of a count; `endDate` is not part of it.
std::string request_log_count_key(const models::LogFilters& filters);
Result<std::int64_t> read_total_changes(Connection& conn);
// The cached count when it may be reused for `filters`, else none.
Result<std::optional<std::uint32_t>> cached_request_log_count(
    const RequestLogCountCache& cache, Connection& conn, const models::LogFilters& filters,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Refills the entry after a COUNT.
void store_request_log_count(
    RequestLogCountCache& cache, const models::LogFilters& filters, std::int64_t total_changes,
    std::uint32_t count,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// One request-log row as the interface shows it.
struct RequestLogDetail {
  std::string request_id;
  std::string provider_id;
  std::optional<std::string> provider_name;
  std::string app_type;
  std::string model;
  std::optional<std::string> request_model;
  std::string cost_multiplier;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::uint32_t fresh_input_tokens = 0;
  std::string input_cost_usd;
  std::string output_cost_usd;
  std::string cache_read_cost_usd;
  std::string cache_creation_cost_usd;
  std::string total_cost_usd;
  bool is_streaming = false;
  std::int64_t latency_ms = 0;
  std::optional<std::int64_t> first_token_ms;
  std::optional<std::int64_t> duration_ms;
  std::uint16_t status_code = 0;
  std::optional<std::string> error_message;
  std::int64_t created_at = 0;
  std::optional<std::string> data_source;
  std::optional<std::string> pricing_model;
  // Read for the cost completion; not shown.
  std::int64_t input_token_semantics = 0;

  friend bool operator==(const RequestLogDetail&, const RequestLogDetail&) = default;
};

// The select list the reader expects (after "SELECT "), with `p` / `l` aliases; the shown
// provider name from `provider_name_sql` when given (e.g. "NULL" without the providers join).
std::string request_log_select_list(std::optional<std::string_view> provider_name_sql = {});
Result<RequestLogDetail> read_request_log_row(const Row& row);

}  // namespace tallowby::database
