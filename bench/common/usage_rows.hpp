#pragma once
// What the session-usage benchmarks compare an import by: every imported row of the request
// log, all columns, and the per-day totals old rows were folded into, as one digest; and the
// databases they import into.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "database/dao/usage_rollups.hpp"
#include "database/database.hpp"
#include "database/maintenance.hpp"
#include "database/sqlite.hpp"

namespace tallowby::bench {

// A database opened on `file` (an existing one is opened as it is), or nothing with the error
// printed.
inline std::optional<database::Database> fresh_db(const std::filesystem::path& file) {
  database::InitOptions opts;
  opts.file = file;
  auto db = database::Database::init(opts);
  if (!db) {
    fmt::print(stderr, "error: {}\n", db.error().display());
    return std::nullopt;
  }
  return std::move(*db);
}

// Every imported row, all columns, in request-id order, and the per-day totals, as one digest;
// and the row count. The running program folds rows older than its retention window into
// per-day totals when its maintenance runs, which is at a time of its own, so both sides are
// folded first: the same history then reads the same however often it was folded.
inline std::pair<std::uint64_t, std::int64_t> rows_digest(const database::Database& db) {
  if (auto folded = database::dao::rollup_and_prune(db, database::kRequestLogRetainDays);
      !folded) {
    fmt::print(stderr, "error: folding old rows failed: {}\n", folded.error().display());
  }
  auto guard = db.lock_conn();
  std::uint64_t h = 1469598103934665603ULL;
  std::int64_t n = 0;
  const auto add = [&h](const database::Row& r, int columns) {
    for (int i = 0; i < columns; ++i) {
      const std::string v = r.get_text(i).value_or(std::to_string(r.get_i64(i).value_or(0)));
      for (unsigned char c : v) {
        h = (h ^ c) * 1099511628211ULL;
      }
      h = (h ^ 0xff) * 1099511628211ULL;
    }
  };
  auto stmt = (*guard)->prepare(
      "SELECT request_id, provider_id, app_type, model, request_model, input_tokens, "
      "output_tokens, cache_read_tokens, cache_creation_tokens, input_cost_usd, output_cost_usd, "
      "cache_read_cost_usd, cache_creation_cost_usd, total_cost_usd, latency_ms, "
      "COALESCE(first_token_ms, -1), status_code, COALESCE(session_id, ''), provider_type, "
      "is_streaming, cost_multiplier, created_at, data_source, input_token_semantics FROM "
      "proxy_request_logs ORDER BY request_id");
  (void)stmt->for_each([&](const database::Row& r) {
    ++n;
    add(r, 24);
  });
  // The average latency is left out: folding in two steps averages the averages.
  auto totals = (*guard)->prepare(
      "SELECT date, app_type, provider_id, model, request_model, pricing_model, request_count, "
      "success_count, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
      "input_token_semantics, total_cost_usd FROM usage_daily_rollups ORDER BY date, app_type, "
      "provider_id, model, request_model, pricing_model");
  (void)totals->for_each([&](const database::Row& r) {
    n += r.get_i64(6).value_or(0);
    add(r, 14);
  });
  return {h, n};
}

}  // namespace tallowby::bench
