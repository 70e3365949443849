#pragma once
// What the ledger-keeping importers share: the receipt in `session_usage_dedup` that keeps a
// request from being counted twice when its log is read again (receipts are never removed, so
// a row the user deletes stays deleted), and the one insert of an imported request-log row.
// Both run on a connection the caller holds, inside its transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "proxy/usage/parser.hpp"
#include "services/usage/session_import/driver.hpp"
#include "services/usage/session_import/rows.hpp"

namespace tallowby::database {
class Connection;
class Database;
}  // namespace tallowby::database

namespace tallowby::services::usage::session_import {

// True when the receipt is new (the request was never imported before).
// Error "写入会话去重记录失败: {}".
Result<bool> claim_usage_receipt(database::Connection& conn, std::string_view data_source,
                                 std::string_view request_id);

// One imported request-log row.
struct ImportedRow {
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::optional<std::string> request_model;  // the model when none
  std::optional<std::string> pricing_model;
  ::tallowby::proxy::usage::TokenUsage usage;
  UsageCost cost;
  std::int64_t latency_ms = 0;
  std::optional<std::int64_t> first_token_ms;
  std::int64_t status_code = 200;
  std::optional<std::string> error_message;
  std::optional<std::string> session_id;
  std::string provider_type;
  std::string data_source;
  std::string cost_multiplier = "1";
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t input_token_semantics = 2;
};
// INSERT OR IGNORE: true when the row was added. Error "插入会话用量失败: {}".
Result<bool> insert_imported_row(database::Connection& conn, const ImportedRow& row);

// The row priced with the model's prices (looked up once per cache) under the app's rule.
void price_imported_row(database::Connection& conn, ModelPriceCache& prices, ImportedRow& row,
                        const std::string& pricing_model);

// One log's rows and its line cursor, in one transaction: a row with a new receipt is priced
// with its own model and inserted (`imported`), one imported before is `skipped`.
Status write_new_rows(const database::Database& db, std::string_view data_source,
                      std::vector<ImportedRow>& rows, std::string_view cursor_key,
                      std::int64_t last_modified, std::int64_t line_offset,
                      SessionSyncResult& part);

// Unix seconds of Unix milliseconds, truncated toward zero.
inline std::int64_t millis_to_secs(std::int64_t ms) { return ms / 1000; }

// A count of at most 2^32 - 1.
inline std::uint32_t saturate_u32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace tallowby::services::usage::session_import
