/*
 * Writes imported usage rows so that a request is counted once however often its log is read. For
 * each row write_new_rows claims a receipt, prices the row and inserts it, and after the last row
 * it moves the log's line cursor. All of it runs on one locked connection in one transaction, so
 * receipts, rows and cursor take effect together.
 */
#include "services/usage/session_import/ledger.hpp"

#include "database/database.hpp"
#include "database/sqlite.hpp"

namespace tallowby::services::usage::session_import {

using database::SqlValue;

Result<bool> claim_usage_receipt(database::Connection& conn, std::string_view data_source,
                                 std::string_view request_id) {
  // The request id fills both request_id and semantic_id, hence ?2 twice. OR IGNORE turns a
  // repeated key into zero changed rows instead of an error.
  auto done = conn.execute(
      "INSERT OR IGNORE INTO session_usage_dedup (data_source, request_id, semantic_id, "
      "has_entry_id) VALUES (?1, ?2, ?2, 1)",
      {data_source, request_id});
  if (!done) {
    return fail(AppError::database("写入会话去重记录失败: " + done.error().text));
  }
  return *done > 0;
}

Result<bool> insert_imported_row(database::Connection& conn, const ImportedRow& r) {
  const auto& u = r.usage;
  // Bound by position: entry n is ?n. is_streaming is the literal 1 between ?21 and ?22, so from
  // cost_multiplier on, a column's place is one ahead of its parameter number.
  const SqlValue params[] = {r.request_id,
                             r.provider_id,
                             r.app_type,
                             r.model,
                             r.request_model.value_or(r.model),
                             r.pricing_model,
                             u.input_tokens,
                             u.output_tokens,
                             u.cache_read_tokens,
                             u.cache_creation_tokens,
                             r.cost.input,
                             r.cost.output,
                             r.cost.cache_read,
                             r.cost.cache_creation,
                             r.cost.total,
                             r.latency_ms,
                             r.first_token_ms,
                             r.status_code,
                             r.error_message,
                             r.session_id,
                             r.provider_type,
                             r.cost_multiplier,
                             r.created_at,
                             r.data_source,
                             r.input_token_semantics};
  auto done = conn.execute(
      "INSERT OR IGNORE INTO proxy_request_logs (\n"
      "request_id, provider_id, app_type, model, request_model, pricing_model,\n"
      "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,\n"
      "input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
      "total_cost_usd,\n"
      "latency_ms, first_token_ms, status_code, error_message, session_id, provider_type,\n"
      "is_streaming, cost_multiplier, created_at, data_source, input_token_semantics\n"
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19, ?20, ?21, 1, ?22, ?23, ?24, ?25)",
      std::span<const SqlValue>(params));
  if (!done) {
    return fail(AppError::database("插入会话用量失败: " + done.error().text));
  }
  return *done > 0;
}

void price_imported_row(database::Connection& conn, ModelPriceCache& prices, ImportedRow& row,
                        const std::string& pricing_model) {
  // The multiplier is fixed at 1, which matches the default cost_multiplier of an ImportedRow.
  row.cost = cost_breakdown(row.app_type, row.usage, cached_prices(conn, prices, pricing_model),
                            core::Decimal::from_i64(1));
}

Status write_new_rows(const database::Database& db, std::string_view data_source,
                      std::vector<ImportedRow>& rows, std::string_view cursor_key,
                      std::int64_t last_modified, std::int64_t line_offset,
                      SessionSyncResult& part) {
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(database::Transaction::begin(*guard));
  ModelPriceCache prices;
  for (ImportedRow& row : rows) {
    // The claim comes first, so a known request costs no price lookup. Two rows with the same id
    // in one batch give one imported and one skipped.
    if (!TRY(claim_usage_receipt(*guard, data_source, row.request_id))) {
      ++part.skipped;
      continue;
    }
    price_imported_row(*guard, prices, row, row.model);
    TRY(insert_imported_row(*guard, row));
    ++part.imported;
  }
  // Saved even when every row was skipped, so a log without new requests still moves forward. A
  // failure before the commit returns without recording that progress.
  TRY_VOID(save_line_cursor(*guard, cursor_key, last_modified, line_offset));
  TRY_VOID(tx.commit());
  return {};
}

}  // namespace tallowby::services::usage::session_import
