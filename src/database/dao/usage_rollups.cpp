/*
 * Folds request log rows older than a cutoff into daily totals and then deletes them, inside one
 * savepoint, so a failure on the way leaves both tables as they were. The cutoff is the start of a
 * local day and the totals are grouped by local date, so days move as a whole. Costs are added as
 * exact decimals by two SQL functions, which have to be registered on the connection before the
 * aggregation runs. One hook may fill in costs beforehand, under the lock, and another is told of
 * the change once the lock is released.
 */
#include "database/dao/usage_rollups.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/decimal.hpp"
#include "core/log.hpp"
#include "database/backup_support.hpp"
#include "database/database.hpp"
#include "database/request_log_queries.hpp"
#include "database/usage_pricing.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kTarget = "tallowby_lib::database::dao::usage_rollup";

// --- exact decimal SQL functions ---------------------------------------------------------

// A stored cost as a decimal: NULL is none; text that is not a plain decimal counts as 0, as it
// does for SQLite's own numeric conversion of non-numeric text.
std::optional<core::Decimal> value_decimal(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return core::Decimal::from_i64(sqlite3_value_int64(v));
    case SQLITE_FLOAT: {
      // Twelve decimals cut off binary noise: 0.30000000000000004 becomes 0.300000000000 before it
      // is parsed. A value whose text cannot be parsed counts as 0.
      auto d = core::Decimal::parse(core::format_fixed(sqlite3_value_double(v), 12));
      return d ? d->normalized() : core::Decimal{};
    }
    default: {
      // The text has to be fetched before its byte count, because fetching may convert the value
      // and so change its length.
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      std::string_view text =
          p == nullptr ? std::string_view{} : std::string_view(p, sqlite3_value_bytes(v));
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
      }
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
      }
      auto d = core::Decimal::parse(text);
      return d ? *d : core::Decimal{};
    }
  }
}

// SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the string is gone when
// this function returns.
void result_cost(sqlite3_context* ctx, const core::Decimal& d) {
  const std::string text = format_cost_usd(d);
  sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// SQLite's aggregate memory is only 8-byte aligned, while a Decimal needs 16: the running sum
// is copied in and out rather than used in place.
static_assert(std::is_trivially_copyable_v<core::Decimal>);
// State kept for one group, stored in front of the sum. `any` tells a group without a single cost
// from one whose costs add up to 0; `overflow` stays set once an addition has failed. All bytes
// zero is the valid starting state.
struct SumFlags {
  bool any;
  bool overflow;
};
constexpr std::size_t kSumBytes = sizeof(SumFlags) + sizeof(core::Decimal);

// Runs once per row of a group, and SQLite hands back the same memory block each time. NULL costs
// are skipped without setting `any`, so NULL, 0.10 and 0.25 give 0.35, and a group of NULLs alone
// gives NULL.
void decimal_sum_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* mem = static_cast<unsigned char*>(sqlite3_aggregate_context(ctx, kSumBytes));
  if (mem == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  SumFlags flags;
  std::memcpy(&flags, mem, sizeof flags);  // zeroed on the first call: no value, no overflow
  auto v = value_decimal(argv[0]);
  if (!v || flags.overflow) {
    return;
  }
  core::Decimal sum;
  // Until a first value has been stored, the bytes behind the flags are no Decimal that was
  // written there, so the sum starts from a fresh one.
  if (flags.any) {
    std::memcpy(&sum, mem + sizeof(SumFlags), sizeof sum);
  }
  flags.any = true;
  if (auto next = sum.checked_add(*v)) {
    sum = *next;
  } else {
    // The error is not raised here: later rows are ignored and decimal_sum_final reports the
    // overflow when the group ends.
    flags.overflow = true;
  }
  std::memcpy(mem, &flags, sizeof flags);
  std::memcpy(mem + sizeof(SumFlags), &sum, sizeof sum);
}

void decimal_sum_final(sqlite3_context* ctx) {
  // Asking for 0 bytes allocates nothing, so the pointer is null when no row reached the step
  // function, and the result is then NULL as with SQL's own SUM.
  auto* mem = static_cast<unsigned char*>(sqlite3_aggregate_context(ctx, 0));
  SumFlags flags{false, false};
  if (mem != nullptr) {
    std::memcpy(&flags, mem, sizeof flags);
  }
  if (!flags.any) {
    sqlite3_result_null(ctx);
    return;
  }
  if (flags.overflow) {
    sqlite3_result_error(ctx, "cost sum overflow", -1);
    return;
  }
  core::Decimal sum;
  std::memcpy(&sum, mem + sizeof(SumFlags), sizeof sum);
  result_cost(ctx, sum);
}

// NULL counts as 0 on either side. The rollup depends on this: the old total is NULL when a day
// has no row yet, and the new one when none of its requests has a cost. NULL and 0.35 give 0.35.
void decimal_add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const core::Decimal a = value_decimal(argv[0]).value_or(core::Decimal{});
  const core::Decimal b = value_decimal(argv[1]).value_or(core::Decimal{});
  auto sum = a.checked_add(b);
  if (!sum) {
    sqlite3_result_error(ctx, "cost sum overflow", -1);
    return;
  }
  result_cost(ctx, *sum);
}

// --- local calendar ------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // The adjustment makes the division round down for negative years as well, so the year within
  // the 400-year era stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the era is 4, the year in it 369 and the day in that year 306, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 gives 135080 days into era 4, and
  // (135080 - 92 + 3 - 0) / 365 = 369, hence year 1969 counted from March; the last line turns
  // that into January 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Every instant whose local time is y-m-d hh:00:00, earliest first (none in a gap).
std::optional<std::int64_t> resolve_local(std::int64_t y, unsigned m, unsigned d, int hour) {
  std::optional<std::int64_t> best;
  // When clocks are set back, one local time belongs to two instants, and the daylight saving hint
  // chooses between them. Trying both hints and "unknown" finds the candidates, of which the
  // earliest is kept.
  for (int isdst : {0, 1, -1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = hour;
    tm.tm_isdst = isdst;
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    // -1 is also a real instant, one second before the epoch, so errno decides whether the call
    // failed.
    if (t == static_cast<std::time_t>(-1) && errno != 0) {
      continue;
    }
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) {
      continue;
    }
    // mktime moves a time that does not exist, or does not fit the hint, to another one instead of
    // failing. Converting back and comparing each part drops those results.
    if (back.tm_year + 1900 == y && back.tm_mon + 1 == static_cast<int>(m) &&
        back.tm_mday == static_cast<int>(d) && back.tm_hour == hour && back.tm_min == 0 &&
        back.tm_sec == 0) {
      const auto candidate = static_cast<std::int64_t>(t);
      if (!best || candidate < *best) {
        best = candidate;
      }
    }
  }
  return best;
}

}  // namespace

// The sum is registered as an aggregate, with a step and a final function, and the addition as a
// plain scalar function. Registering again under the same name and argument count replaces the
// earlier one, so rollup_and_prune can do this on every run.
Status register_decimal_functions(Connection& conn) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  if (sqlite3_create_function_v2(conn.raw(), "tallowby_decimal_sum", 1, kFlags, nullptr, nullptr,
                                 &decimal_sum_step, &decimal_sum_final, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(conn.raw(), "tallowby_decimal_add", 2, kFlags, nullptr,
                                 &decimal_add, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(AppError::database(conn.last_error_message()));
  }
  return {};
}

// Goes back the given number of 86400-second days, takes the local date there and returns the
// start of the following day. With 7 days at 15:00 on 10 March and no clock change, that is 3
// March 15:00, so the cutoff is 4 March 00:00 and all of 3 March is rolled up.
Result<std::int64_t> rollup_cutoff(std::chrono::system_clock::time_point now,
                                   std::int64_t retain_days) {
  const std::int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t span = 0;
  std::int64_t then = 0;
  // The builtins return true on overflow and otherwise store the result; the order matters, as
  // each test uses the value produced by the one before.
  if (__builtin_mul_overflow(retain_days, std::int64_t{86400}, &span) ||
      __builtin_sub_overflow(now_secs, span, &then) ||
      then < std::numeric_limits<std::time_t>::min() ||
      then > std::numeric_limits<std::time_t>::max()) {
    return fail(AppError::database("rollup cutoff overflow"));
  }
  const auto t = static_cast<std::time_t>(then);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    return fail(AppError::database("rollup cutoff overflow"));
  }
  const std::int64_t day = days_from_civil(static_cast<std::int64_t>(local.tm_year) + 1900,
                                           static_cast<unsigned>(local.tm_mon + 1),
                                           static_cast<unsigned>(local.tm_mday));
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // Going through the day number takes care of month and year ends: 31 January plus one is 1
  // February.
  civil_from_days(day + 1, y, m, d);
  if (y - 1900 > std::numeric_limits<int>::max()) {
    return fail(AppError::database("rollup cutoff next-day overflow"));
  }
  // Where clocks are put forward at midnight, 00:00 does not exist and the day begins at 01:00, so
  // that hour is tried next.
  if (auto midnight = resolve_local(y, m, d, 0)) {
    return *midnight;
  }
  if (auto one = resolve_local(y, m, d, 1)) {
    return *one;
  }
  return fail(AppError::database("rollup cutoff fell into DST gap"));
}

std::string proxy_duplicate_filter(std::string_view alias) {
  return session_dedup_row_condition(alias);
}

Result<std::int64_t> rollup_and_prune(const Database& db, std::int64_t retain_days) {
  // The cutoff is worked out once and used by the count, the aggregation, the dedup entries and
  // the delete. Computing it anew in between could delete rows that were never added up.
  const std::int64_t cutoff = TRY(rollup_cutoff(std::chrono::system_clock::now(), retain_days));
  std::int64_t deleted = 0;
  {
    auto guard = TRY(db.lock_conn());
    Connection& conn = *guard;
    const std::int64_t old_rows = TRY(
        conn.query_i64("SELECT COUNT(*) FROM proxy_request_logs WHERE created_at < ?1", {cutoff}));
    if (old_rows == 0) {
      return 0;
    }

    // Costs have to be filled in now, since the rows are gone after the prune. This happens before
    // the savepoint opens, so undo() does not take it back, and a failure is only logged.
    if (const auto& backfill = db.hooks().rollup_cost_backfill) {
      if (auto filled = backfill(conn); !filled) {
        TLOG_WARN(kTarget, "Pre-prune cost backfill failed, pruning anyway: {}",
                  filled.error().display());
      }
    }

    TRY_VOID(register_decimal_functions(conn));
    TRY_VOID(conn.execute_batch("SAVEPOINT rollup_prune;"));
    // ROLLBACK TO reverts the changes but leaves the savepoint open; the RELEASE closes it.
    auto undo = [&conn]() {
      (void)conn.execute_batch("ROLLBACK TO rollup_prune;");
      (void)conn.execute_batch("RELEASE rollup_prune;");
    };

    // Merges each group with the row already stored for its key, then replaces that row. The
    // average latency is weighted by requests: 3 at 100 ms and 1 at 200 ms give (300 + 200) / 4 =
    // 125, with 1.0 forcing a fractional division. Missing request and pricing models become '',
    // because NULL would never equal anything in the join and the old totals would be lost. Rows
    // that the duplicate filter leaves out are not counted, yet the delete below removes them too.
    const std::string aggregation = fmt::format(
        "INSERT OR REPLACE INTO usage_daily_rollups (date, app_type, provider_id, model, "
        "request_model, pricing_model, request_count, success_count, input_tokens, "
        "output_tokens, cache_read_tokens, cache_creation_tokens, input_token_semantics, "
        "total_cost_usd, avg_latency_ms) "
        "SELECT g.d, g.app_type, g.provider_id, g.model, g.request_model, g.pricing_model, "
        "COALESCE(old.request_count, 0) + g.new_req, "
        "COALESCE(old.success_count, 0) + g.new_succ, "
        "COALESCE({old_in}, 0) + g.new_in, "
        "COALESCE(old.output_tokens, 0) + g.new_out, "
        "COALESCE(old.cache_read_tokens, 0) + g.new_cr, "
        "COALESCE(old.cache_creation_tokens, 0) + g.new_cc, "
        "2, "
        "tallowby_decimal_add(old.total_cost_usd, g.new_cost), "
        "CASE WHEN COALESCE(old.request_count, 0) + g.new_req = 0 THEN 0 ELSE "
        "CAST(ROUND((COALESCE(old.avg_latency_ms, 0) * COALESCE(old.request_count, 0) + "
        "g.new_lat * g.new_req) * 1.0 / (COALESCE(old.request_count, 0) + g.new_req)) "
        "AS INTEGER) END "
        "FROM (SELECT date(l.created_at, 'unixepoch', 'localtime') AS d, l.app_type AS app_type, "
        "l.provider_id AS provider_id, l.model AS model, "
        "COALESCE(l.request_model, '') AS request_model, "
        "COALESCE(l.pricing_model, '') AS pricing_model, "
        "COUNT(*) AS new_req, "
        "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), "
        "0) AS new_succ, "
        "COALESCE(SUM({new_in}), 0) AS new_in, "
        "COALESCE(SUM(l.output_tokens), 0) AS new_out, "
        "COALESCE(SUM(l.cache_read_tokens), 0) AS new_cr, "
        "COALESCE(SUM(l.cache_creation_tokens), 0) AS new_cc, "
        "tallowby_decimal_sum(l.total_cost_usd) AS new_cost, "
        "COALESCE(AVG(l.latency_ms), 0) AS new_lat "
        "FROM proxy_request_logs l WHERE l.created_at < ?1 AND {filter} "
        "GROUP BY d, l.app_type, l.provider_id, l.model, COALESCE(l.request_model, ''), "
        "COALESCE(l.pricing_model, '')) g "
        "LEFT JOIN usage_daily_rollups old ON old.date = g.d AND old.app_type = g.app_type "
        "AND old.provider_id = g.provider_id AND old.model = g.model "
        "AND old.request_model = g.request_model AND old.pricing_model = g.pricing_model",
        fmt::arg("old_in", input_tokens_sql_expr("old")),
        fmt::arg("new_in", input_tokens_sql_expr("l")),
        fmt::arg("filter", proxy_duplicate_filter("l")));

    auto run = [&conn](std::string_view sql, std::int64_t cutoff_arg) -> Result<std::int64_t> {
      auto stmt = TRY(conn.prepare(sql));
      return stmt.execute({cutoff_arg});
    };

    if (auto r = run(aggregation, cutoff); !r) {
      undo();
      return fail(db_error_with_prefix("Rollup aggregation failed: ", r.error()));
    }
    // Has to run before the delete, as it takes the request ids from the rows about to go. Ids
    // already recorded are skipped, not treated as an error.
    if (auto r = run("INSERT OR IGNORE INTO session_usage_dedup (data_source, request_id, "
                     "semantic_id, has_entry_id) "
                     "SELECT 'gemini_session', request_id, request_id, 1 "
                     "FROM proxy_request_logs "
                     "WHERE created_at < ?1 AND data_source = 'gemini_session'",
                     cutoff);
        !r) {
      undo();
      return fail(db_error_with_prefix("Recording session dedup tombstones failed: ", r.error()));
    }
    auto pruned = run("DELETE FROM proxy_request_logs WHERE created_at < ?1", cutoff);
    if (!pruned) {
      undo();
      return fail(db_error_with_prefix("Pruning old logs failed: ", pruned.error()));
    }
    deleted = *pruned;
    if (auto released = conn.execute_batch("RELEASE rollup_prune;"); !released) {
      // Never leave the savepoint open: later statements would silently join it.
      undo();
      return fail(std::move(released.error()));
    }
  }

  // The guard's scope has ended, so the hook runs without this function holding the connection
  // lock. It is called only when rows were really removed.
  if (deleted > 0) {
    TLOG_INFO(kTarget, "Rolled up and pruned {} proxy_request_logs (retain={}d)", deleted,
              retain_days);
    if (const auto& notify = db.hooks().on_usage_log_recorded) {
      notify();
    }
  }
  return deleted;
}

}  // namespace tallowby::database::dao
