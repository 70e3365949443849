/*
 * Answers usage questions (totals, trends, provider and model tables, request pages) by adding
 * per-request rows of proxy_request_logs to per-day rows of usage_daily_rollups. A statistics call
 * locks the connection, turns its filters into SQL text plus bound values, sums both sides and
 * formats the result. The values must be bound in the order in which their placeholders stand in
 * the final text, so text and parameters are built and joined in step. The get_ functions run the
 * Indexed plan and the reference_ functions the Reference plan through shared code. The cost part
 * prices rows whose total is not positive, writes them back, and runs from page reads as well as
 * from the back-fill.
 */
#include "database/usage_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/decimal.hpp"
#include "core/log.hpp"
#include "database/usage_aggregates.hpp"
#include "database/usage_log_sums.hpp"
#include "models/record_impl.hpp"

namespace tallowby::database {
namespace {

constexpr std::string_view kUsageStatsTarget = "tallowby_lib::services::usage_stats";
constexpr std::int64_t kDaySecs = 86400;
constexpr std::int64_t kHourSecs = 3600;
// A provider is matched on id and app type together, so one id used under two apps stays two
// providers. LEFT JOIN keeps rows whose provider no longer exists. The aliases p and p2 must be
// the ones given to usage_query_sql, because its conditions refer to them.
constexpr std::string_view kProvidersJoinL =
    "LEFT JOIN providers p ON l.provider_id = p.id AND l.app_type = p.app_type";
constexpr std::string_view kProvidersJoinR =
    "LEFT JOIN providers p2 ON r.provider_id = p2.id AND r.app_type = p2.app_type";
// Joins the columns of a multi-column key into one map key. first_token_stats_query writes keys
// with it and provider_stats looks them up with it, so both must use the same separator or the
// medians are not found.
constexpr std::string_view kKeySeparator = "\x1f";

// ---- Local time -------------------------------------------------------------------------------

std::string format_rfc3339(const std::tm& tm) {
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds east of UTC. The sign is taken off first so that the hour and minute
  // divisions work on a positive number: -12600 gives 12600, then 3 hours and 1800 / 60 = 30
  // minutes, printed as "-03:30".
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// std::tm counts years from 1900 and months from 0, hence the two offsets.
std::chrono::year_month_day ymd_of(const std::tm& tm) {
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// The zero-padded, fixed-width form sorts as text in date order. The map keys, the comparison in
// usage_day_range and the SQL bounds on r.date depend on that.
std::string format_ymd(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Walks the text once with the cursor i. The year needs four digits, while month and day may have
// one, so "2024-1-5" is accepted; callers that use the date as a key pass it through format_ymd
// again to get "2024-01-05".
std::optional<std::chrono::year_month_day> parse_ymd(std::string_view s) {
  // Exactly "%Y-%m-%d" with a real calendar date.
  if (s.size() < 8) {
    return std::nullopt;
  }
  int y = 0, m = 0, d = 0;
  std::size_t i = 0;
  // Stops at the first non-digit or after max_digits, leaving the cursor on the next unread
  // character. The digit limit also keeps the int from overflowing on long input.
  auto read_num = [&](int& out, std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    out = 0;
    while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= min_digits;
  };
  // The order of the tests matters: each length check comes before the s[i++] that reads a
  // separator. The last test rejects trailing text, so "2024-01-05T00" is not a date here.
  if (!read_num(y, 4, 4) || i >= s.size() || s[i++] != '-' || !read_num(m, 1, 2) || i >= s.size() ||
      s[i++] != '-' || !read_num(d, 1, 2) || i != s.size()) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{y},
                                  std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // The digits alone allow dates such as 2023-02-29 or month 13; ok() turns those away.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return ymd;
}

// Goes through a day count so that month and year ends carry over: 2024-02-28 plus 2 is
// 2024-03-01. A negative n moves back.
std::chrono::year_month_day add_days(std::chrono::year_month_day d, int n) {
  return std::chrono::year_month_day{std::chrono::sys_days{d} + std::chrono::days{n}};
}

// ---- Statement helpers -------------------------------------------------------------------------

template <class F>
auto query_all(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params,
               F&& reader)
    -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
  // All rows are collected before the function returns, so a caller can update the same table
  // while it walks the result, as the cost completion does.
  std::vector<T> out;
  TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
    out.push_back(TRY(reader(row)));
    return {};
  }));
  return out;
}

// The values of a come first, so a must belong to the part of the statement that stands first in
// the text. The callers pass the log side before the roll-up side.
std::vector<SqlValue> concat(std::vector<SqlValue> a, const std::vector<SqlValue>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A percentage from 0 to 100, unlike cache_hit_rate, which is a fraction. No requests gives 0
// instead of a division by zero; 3 successes out of 4 give 75.
float success_rate(double success, double requests) {
  if (requests <= 0) {
    return 0.0f;
  }
  return static_cast<float>(success) / static_cast<float>(requests) * 100.0f;
}

// A negative stored number becomes 0; a plain cast would wrap it to a huge unsigned value.
std::uint64_t clamp_u64(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Drops the fraction, so 12.9 becomes 12. Converting a double outside the target range is
// undefined behaviour in C++, so both ends are handled before the cast. NaN fails the first
// comparison and also gives 0.
std::uint64_t truncate_u64(double v) {
  if (!(v > 0)) {
    return 0;
  }
  // The literal is 2^64. The largest 64-bit unsigned value has no exact double, so the limit is
  // tested against the next power of two with >=.
  if (v >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(v);
}

// The money text of the statistics: six fraction digits, so 1.5 becomes "1.500000". Empty buckets
// use the literal "0.000000" to match it.
std::string six(double v) { return core::format_fixed(v, 6); }

// One side of a statement, either the log or the roll-ups. params holds the values for the
// placeholders in where, in their order, and join must be placed before where because the
// conditions may name the joined table.
struct LogParts {
  std::string join;
  std::string where;
  std::vector<SqlValue> params;
};

// Reference: the statements as first written (a duplicate test built per query, local time per
// row). Indexed: the derived hidden-row set and buckets of usage_aggregates.
enum class Plan { Indexed, Reference };

// The exclusion of duplicated session rows for log alias "l".
Result<std::string> duplicate_exclusion(Connection& conn, Plan plan,
                                        std::optional<std::int64_t> start,
                                        std::optional<std::int64_t> end) {
  // Both plans return bare text with no values beside it, so callers bind nothing for this
  // condition. The time bounds matter to this plan only.
  if (plan == Plan::Reference) {
    return session_dedup_condition(conn, "l", start, end);
  }
  return visible_log_condition("l");
}

Result<SqlFilter> log_date_filter(Connection& conn, const UsageFilters& filters, PricingSlot& slot,
                                  const UsageRange& range, Plan plan) {
  SqlFilter f;
  // Each push adds a condition and its value together, which keeps text and parameters in step.
  // Both bounds are inclusive, and a missing bound leaves that side open.
  f.push_condition(TRY(duplicate_exclusion(conn, plan, range.start, range.end)));
  if (range.start) {
    f.push_i64("l.created_at >= ?", *range.start);
  }
  if (range.end) {
    f.push_i64("l.created_at <= ?", *range.end);
  }
  TRY_VOID(usage_query_sql(conn, filters, slot, "l", "p", f));
  return f;
}

Result<std::pair<LogParts, LogParts>> build_log_and_rollup(Connection& conn,
                                                           const UsageFilters& filters,
                                                           PricingSlot& slot,
                                                           const UsageRange& range, Plan plan) {
  auto log_filter = TRY(log_date_filter(conn, filters, slot, range, plan));
  auto [log_where, log_params] = usage_filter_and(std::move(log_filter));
  // A roll-up row stands for a whole local day and cannot be cut. The log side is therefore
  // limited to the second, while the roll-up side gets only the days that the range covers in
  // full.
  const DayRange days = TRY(usage_day_range(range));
  auto roll_filter = TRY(rollup_date_filter(conn, filters, slot, days));
  auto [roll_where, roll_params] = usage_filter_and(std::move(roll_filter));
  // The two sides use different aliases because both end up inside one statement: l with p for the
  // log, r with p2 for the roll-ups.
  return std::pair{LogParts{providers_join_clause(filters, "l", "p"), std::move(log_where),
                            std::move(log_params)},
                   LogParts{providers_join_clause(filters, "r", "p2"), std::move(roll_where),
                            std::move(roll_params)}};
}

void push_status_and_bounds(SqlFilter& filter, const models::LogFilters& f) {
  if (f.status_code) {
    filter.push_i64("l.status_code = ?", *f.status_code);
  }
  if (f.start_date) {
    filter.push_i64("l.created_at >= ?", *f.start_date);
  }
  if (f.end_date) {
    filter.push_i64("l.created_at <= ?", *f.end_date);
  }
}

// The Reference plan uses this one filter for both the count and the page, so the total and the
// rows describe the same set. The Indexed plan passes the same filter values to visible_log_sums
// for its count.
Result<SqlFilter> request_log_page_filter(Connection& conn, const models::LogFilters& f,
                                          PricingSlot& slot, Plan plan) {
  SqlFilter filter;
  filter.push_condition(TRY(duplicate_exclusion(conn, plan, f.start_date, f.end_date)));
  const UsageFilters uf{f.app_type, f.provider_name, f.model};
  TRY_VOID(usage_query_sql(conn, uf, slot, "l", "p", filter));
  push_status_and_bounds(filter, f);
  return filter;
}

}  // namespace

// Uses the reentrant localtime_r, so concurrent callers do not share a buffer. A timestamp whose
// year does not fit the struct yields an error, not a zeroed time.
Result<std::tm> local_tm(std::int64_t ts) {
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    return fail(AppError::database(fmt::format("无法解析本地时间戳: {}", ts)));
  }
  return tm;
}

// ---- Shared pieces ---------------------------------------------------------------------------

Result<std::string> local_rfc3339(std::int64_t unix_secs) {
  return format_rfc3339(TRY(local_tm(unix_secs)));
}

// Finds the instant at which a local day begins and prints it with the offset valid at that
// moment. It tries 00:00 under standard and under daylight time, then searches for the first
// instant of the day if neither exists. Text that is not a date gives the current time, since the
// return type has no room for an error.
std::string local_midnight_rfc3339(std::string_view date) {
  const auto ymd = parse_ymd(date);
  std::optional<std::pair<std::time_t, std::tm>> best;
  if (ymd) {
    for (int dst : {0, 1}) {
      std::tm tm{};
      tm.tm_year = static_cast<int>(ymd->year()) - 1900;
      tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd->month())) - 1;
      tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd->day()));
      // The flag is forced both ways because on a changeover day midnight may exist under one of
      // them, under both, or under neither.
      tm.tm_isdst = dst;
      const std::time_t t = std::mktime(&tm);
      if (t == static_cast<std::time_t>(-1)) {
        continue;
      }
      std::tm back{};
      // mktime adjusts a time that does not fit the forced flag, for example to 23:00 or 01:00.
      // Converting back and requiring exactly 00:00:00 on the same date rejects such results.
      if (localtime_r(&t, &back) == nullptr || back.tm_hour != 0 || back.tm_min != 0 ||
          back.tm_sec != 0 || ymd_of(back) != *ymd) {
        continue;
      }
      // When the clock is set back across midnight, 00:00 happens twice; the earlier instant is
      // the start of the day.
      if (!best || t < best->first) {
        best = std::pair{t, back};
      }
    }
  }
  if (!best && ymd) {
    // No 00:00 that day (the clock skips it): the day starts at the first instant whose local
    // date is the day, found by bisecting around its UTC midnight (every offset in use is
    // within 26 hours of UTC, and inside a gap the local date only moves forward).
    const std::int64_t utc_midnight =
        std::chrono::sys_days{*ymd}.time_since_epoch() / std::chrono::seconds(1);
    std::int64_t lo = utc_midnight - 26 * kHourSecs;  // still the day before
    std::int64_t hi = utc_midnight + 26 * kHourSecs;  // already the day or later
    // A false-then-true test over time, which is what bisecting needs. A timestamp that cannot be
    // converted counts as not reached.
    auto reached = [&](std::int64_t t) {
      auto tm = local_tm(t);
      return tm && ymd_of(*tm) >= *ymd;
    };
    // The search is valid only if the lower end lies before the day and the upper end does not;
    // otherwise the function falls through to the current time.
    if (!reached(lo) && reached(hi)) {
      // lo stays before the day and hi stays at or after its start, until they are one second
      // apart and hi is the first second. The 52-hour window is 187200 seconds, so about 18
      // halvings suffice. If the clock jumps from 00:00 to 01:00, the result reads 01:00:00.
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (reached(mid) ? hi : lo) = mid;
      }
      if (auto tm = local_tm(hi)) {
        best = std::pair{static_cast<std::time_t>(hi), *tm};
      }
    }
  }
  if (!best) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return format_rfc3339(tm);
  }
  return format_rfc3339(best->second);
}

// Turns a range in seconds into the local days that it covers completely, for the roll-up table.
// Partly covered days at either edge are left out there and are served by the log rows alone. A
// missing bound stays missing.
Result<DayRange> usage_day_range(const UsageRange& range) {
  DayRange out;
  if (range.start) {
    const std::tm tm = TRY(local_tm(*range.start));
    auto day = ymd_of(tm);
    // Only a start at exactly 00:00:00 includes its own day. A start of 2024-03-10 08:00 gives
    // 2024-03-11 as the first full day.
    if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
      day = add_days(day, 1);
    }
    if (day.ok()) {
      out.start_date = format_ymd(day);
    }
  }
  if (range.end) {
    const std::tm tm = TRY(local_tm(*range.end));
    auto day = ymd_of(tm);
    // Seconds are ignored, so an end given to the minute, such as 23:59:00, still counts the whole
    // day. An end at 18:00 on the 12th gives the 11th as the last full day.
    if (!(tm.tm_hour == 23 && tm.tm_min == 59)) {
      day = add_days(day, -1);
    }
    if (day.ok()) {
      out.end_date = format_ymd(day);
    }
  }
  // Comparing the texts is enough because of their fixed width. A range from 08:00 to 18:00 on the
  // 10th gives first day 11 and last day 09, so it contains no full day.
  out.empty = out.start_date && out.end_date && *out.start_date > *out.end_date;
  return out;
}

// This entry point uses the Reference form of the duplicate test, which depends on the range, not
// the derived hidden-row set.
Result<SqlFilter> request_log_date_filter(Connection& conn, const UsageFilters& filters,
                                          PricingSlot& slot, const UsageRange& range) {
  return log_date_filter(conn, filters, slot, range, Plan::Reference);
}

Result<SqlFilter> rollup_date_filter(Connection& conn, const UsageFilters& filters,
                                     PricingSlot& slot, const DayRange& days) {
  SqlFilter f;
  if (days.empty) {
    // A condition that is never true, so no roll-up row matches. The remaining filters are still
    // added below and their values still bound, so callers need no special case; an ungrouped sum
    // then returns one row of zeros.
    f.push_condition("1 = 0");
  } else {
    if (days.start_date) {
      f.push_text(fmt::format("{0} >= ?", "r.date"), *days.start_date);
    }
    if (days.end_date) {
      f.push_text(fmt::format("{0} <= ?", "r.date"), *days.end_date);
    }
  }
  TRY_VOID(usage_query_sql(conn, filters, slot, "r", "p2", f));
  return f;
}

std::string providers_join_clause(const UsageFilters& filters, std::string_view alias,
                                  std::string_view providers_alias) {
  // Only the provider-name filter needs the joined table, so other queries skip the join.
  // Statements that select the provider name use the fixed join constants instead.
  if (!filters.provider_name) {
    return {};
  }
  return fmt::format(
      "LEFT JOIN providers {0} ON {1}.provider_id = {0}.id AND {1}.app_type = {0}.app_type",
      providers_alias, alias);
}

// Picks the proxy rows fit for measuring output speed: successful, at least 100 output tokens, and
// at least 100 ms of generation after the first token. The last test caps the speed at 10000
// tokens per second, written as a multiplication to avoid dividing. 2000 tokens in 150 ms fails
// it, since 2000000 is more than 1500000.
std::string proxy_speed_condition(std::string_view a) {
  return fmt::format(
      "{0} = 'proxy' AND {1}.status_code >= 200 AND {1}.status_code < 300 AND {1}.first_token_ms "
      "IS NOT NULL AND {1}.first_token_ms >= 0 AND {1}.output_tokens >= {2} AND ({1}.latency_ms - "
      "{1}.first_token_ms) >= {3} AND {1}.output_tokens * 1000 <= {4} * ({1}.latency_ms - "
      "{1}.first_token_ms)",
      data_source_expr(a), a, 100, 100, 10000);
}

// The counterpart for rows that did not come through the proxy. It asks for no first-token time
// and measures against the whole latency, with higher floors of 200 tokens and 1000 ms. 300 tokens
// in 2000 ms count, at 150 tokens per second.
std::string session_speed_condition(std::string_view a) {
  return fmt::format(
      "{0} <> 'proxy' AND {1}.status_code >= 200 AND {1}.status_code < 300 AND {1}.output_tokens "
      ">= {2} AND {1}.latency_ms >= {3} AND {1}.output_tokens * 1000 <= {4} * {1}.latency_ms",
      data_source_expr(a), a, 200, 1000, 10000);
}

// Takes its list by value because finding the median reorders it. An empty list gives 0.
std::uint64_t median_ms(std::vector<std::uint64_t> v) {
  if (v.empty()) {
    return 0;
  }
  const std::size_t mid = v.size() / 2;
  // Puts the right element at mid and nothing larger before it, without sorting the whole list.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const std::uint64_t hi = v[mid];
  if (v.size() % 2 == 1) {
    return hi;
  }
  // With an even count the lower middle value is the largest one left of mid. For 10, 40, 20, 31
  // the upper middle is 31 and the lower is 20, so the result is 20 + 11 / 2 = 25. Adding half the
  // difference cannot overflow as adding both values could.
  const std::uint64_t lo =
      *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return lo + (hi - lo) / 2;
}

// Reads every matching first-token time and computes the medians in memory, separately for proxy
// and imported rows. The select list is the key columns, then the time, then a proxy flag, and the
// reader relies on that order. At least one key is needed because column 0 is always read as part
// of the key.
Result<FirstTokenMedians> first_token_stats_query(Connection& conn,
                                                  const std::vector<std::string>& keys,
                                                  std::string_view from_text,
                                                  std::string_view where_text,
                                                  const std::vector<SqlValue>& params) {
  // The two conditions differ only in the data source. A row with no data source counts as a proxy
  // row, through COALESCE in both.
  const std::string p =
      "COALESCE(l.data_source, 'proxy') = 'proxy' AND l.first_token_ms IS NOT NULL AND "
      "l.status_code >= 200 AND l.status_code < 300";
  const std::string i =
      "COALESCE(l.data_source, 'proxy') <> 'proxy' AND l.first_token_ms IS NOT NULL AND "
      "l.status_code >= 200 AND l.status_code < 300";
  // The extra condition has to start the WHERE clause when the caller has none, and extend it
  // otherwise.
  const std::string_view j = where_text.empty() ? "WHERE" : "AND";
  std::string key_cols;
  for (const auto& k : keys) {
    key_cols += k + ", ";
  }
  // The key expressions stand before the WHERE text, so values for placeholders inside a key must
  // come first in params. The brackets around the OR are required: AND binds tighter and would
  // otherwise let imported rows past the caller's filters.
  const std::string sql =
      fmt::format("SELECT {}l.first_token_ms, ({}) {} {}\n             {} (({}) OR ({}))", key_cols,
                  p, from_text, where_text, j, p, i);
  auto stmt = TRY(conn.prepare_cached(sql));
  // A key expression may bring its own placeholders, so the number of values is checked before
  // binding and a mismatch is reported with both counts.
  if (stmt->parameter_count() != static_cast<int>(params.size())) {
    return fail(AppError::database(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(),
                    stmt->parameter_count())));
  }
  TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> proxy_lists, imported_lists;
  const int n = static_cast<int>(keys.size());
  TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
    std::string key = TRY(row.get_text(0));
    for (int k = 1; k < n; ++k) {
      key += kKeySeparator;
      key += TRY(row.get_text(k));
    }
    const std::uint64_t ms = clamp_u64(TRY(row.get_i64(n)));
    const bool is_proxy = TRY(row.get_i64(n + 1)) != 0;
    (is_proxy ? proxy_lists : imported_lists)[std::move(key)].push_back(ms);
    return {};
  }));
  FirstTokenMedians out;
  for (auto& [k, v] : proxy_lists) {
    // The list is moved into median_ms, so its copy-free reordering destroys nothing that is still
    // needed.
    out.proxy.emplace(k, median_ms(std::move(v)));
  }
  for (auto& [k, v] : imported_lists) {
    out.imported.emplace(k, median_ms(std::move(v)));
  }
  return out;
}

// ---- Summary -----------------------------------------------------------------------------------

namespace {

// Turns raw sums into the summary that callers see. It is used after both sides have been added,
// so the rates come from the combined counts and not from averaging two rates.
UsageSummary make_summary(const LogSums& t) {
  UsageSummary s;
  s.total_requests = t.request_count;
  s.total_cost = six(t.total_cost);
  s.total_input_tokens = t.input_tokens;
  s.total_output_tokens = t.output_tokens;
  s.total_cache_creation_tokens = t.cache_creation_tokens;
  s.total_cache_read_tokens = t.cache_read_tokens;
  s.success_rate =
      success_rate(static_cast<double>(t.success_count), static_cast<double>(s.total_requests));
  s.real_total_tokens = s.total_input_tokens + s.total_output_tokens +
                        s.total_cache_creation_tokens + s.total_cache_read_tokens;
  // The denominator is all input, whether fresh, written to the cache or read from it. With 100
  // fresh, 50 created and 350 read, the rate is 350 / 500 = 0.7; no input gives 0.
  const std::int64_t cacheable =
      s.total_input_tokens + s.total_cache_creation_tokens + s.total_cache_read_tokens;
  s.cache_hit_rate = cacheable == 0 ? 0.0
                                    : static_cast<double>(s.total_cache_read_tokens) /
                                          static_cast<double>(cacheable);
  return s;
}

// Reads the seven sums from column 0: requests, cost, input, output, cache creation, cache read,
// successes. A statement read through it must select them in that order.
Result<LogSums> read_summary_sums(const Row& row) { return read_log_sums(row, 0); }

// The seven sums of the roll-up rows, in the order of read_summary_sums.
std::string rollup_summary_select(const LogParts& roll) {
  // SUM over no rows is NULL, and COALESCE makes it 0 so the reader gets numbers. Costs are stored
  // as text and are cast before summing. With no GROUP BY, the statement returns one row even when
  // nothing matches.
  return fmt::format(
      "SELECT COALESCE(SUM(r.request_count), 0) as total_requests, "
      "COALESCE(SUM(CAST(r.total_cost_usd AS REAL)), 0) as total_cost, "
      "COALESCE(SUM({}), 0) as total_input_tokens, "
      "COALESCE(SUM(r.output_tokens), 0) as total_output_tokens, "
      "COALESCE(SUM(r.cache_creation_tokens), 0) as total_cache_creation_tokens, "
      "COALESCE(SUM(r.cache_read_tokens), 0) as total_cache_read_tokens, "
      "COALESCE(SUM(r.success_count), 0) as success_count "
      "FROM usage_daily_rollups r {} {}",
      input_tokens_sql_expr("r"), roll.join, roll.where);
}

Result<UsageSummary> reference_summary_sums(Connection& conn, const LogParts& log,
                                            const LogParts& roll) {
  // Each side is reduced to a single row first, so the comma join of d and r pairs one row with
  // one row. Joining the raw tables instead would multiply the sums.
  const std::string sql = fmt::format(
      "SELECT COALESCE(d.total_requests, 0) + COALESCE(r.total_requests, 0), "
      "COALESCE(d.total_cost, 0) + COALESCE(r.total_cost, 0), "
      "COALESCE(d.total_input_tokens, 0) + COALESCE(r.total_input_tokens, 0), "
      "COALESCE(d.total_output_tokens, 0) + COALESCE(r.total_output_tokens, 0), "
      "COALESCE(d.total_cache_creation_tokens, 0) + COALESCE(r.total_cache_creation_tokens, 0), "
      "COALESCE(d.total_cache_read_tokens, 0) + COALESCE(r.total_cache_read_tokens, 0), "
      "COALESCE(d.success_count, 0) + COALESCE(r.success_count, 0) "
      "FROM (SELECT COUNT(*) as total_requests, "
      "COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0) as total_cost, "
      "COALESCE(SUM({in_l}), 0) as total_input_tokens, "
      "COALESCE(SUM(l.output_tokens), 0) as total_output_tokens, "
      "COALESCE(SUM(l.cache_creation_tokens), 0) as total_cache_creation_tokens, "
      "COALESCE(SUM(l.cache_read_tokens), 0) as total_cache_read_tokens, "
      "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), 0) "
      "as success_count "
      "FROM proxy_request_logs l {lj} {lw}) d, ({roll}) r",
      fmt::arg("in_l", input_tokens_sql_expr("l")), fmt::arg("lj", log.join),
      fmt::arg("lw", log.where), fmt::arg("roll", rollup_summary_select(roll)));
  // The log sub-query stands first in the text, so its values are bound first.
  auto rows = TRY(query_all(conn, sql, concat(log.params, roll.params), read_summary_sums));
  if (rows.empty()) {
    return fail(AppError::database(std::string(Connection::kNoRowsText)));
  }
  return make_summary(rows.front());
}

Result<UsageSummary> usage_summary(const Database& db, const UsageRange& range,
                                   const UsageFilters& filters, Plan plan) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  PricingSlot slot;
  if (plan == Plan::Reference) {
    auto [log, roll] = TRY(build_log_and_rollup(conn, filters, slot, range, plan));
    return reference_summary_sums(conn, log, roll);
  }
  // With no cut points the range is one segment, so the first entry of the result is the whole log
  // sum.
  const auto log = TRY(visible_log_sums(conn, filters, slot, {range.start, range.end, {}, {}}));
  const DayRange days = TRY(usage_day_range(range));
  auto roll_filter = TRY(rollup_date_filter(conn, filters, slot, days));
  auto [roll_where, roll_params] = usage_filter_and(std::move(roll_filter));
  const LogParts roll{providers_join_clause(filters, "r", "p2"), std::move(roll_where),
                      std::move(roll_params)};
  auto rows = TRY(query_all(conn, rollup_summary_select(roll), roll.params, read_summary_sums));
  LogSums total = log.front();
  // The roll-up sums are added while still numeric; the cost is formatted once, after both sides
  // are in.
  if (!rows.empty()) {
    total.add(rows.front());
  }
  return make_summary(total);
}

}  // namespace

Result<UsageSummary> get_usage_summary(const Database& db, const UsageRange& range,
                                       const UsageFilters& filters) {
  return usage_summary(db, range, filters, Plan::Indexed);
}

// Same question and same result type as get_usage_summary, but with the two sides joined in a
// single statement.
Result<UsageSummary> reference_usage_summary(const Database& db, const UsageRange& range,
                                             const UsageFilters& filters) {
  return usage_summary(db, range, filters, Plan::Reference);
}

// ---- First date, per-app and per-session summaries ---------------------------------------------

Result<UsageSummary> usage_summary_from_row(const Row& row) {
  return make_summary(TRY(read_log_sums(row, 0)));
}

Result<AppUsageSummary> app_usage_summary_from_row(const Row& row) {
  // The app type takes column 0, so the seven sums start at column 1.
  return AppUsageSummary{TRY(row.get_text(0)), make_summary(TRY(read_log_sums(row, 1)))};
}

// Takes the smallest log timestamp and the smallest roll-up date and keeps the earlier local day.
// A log time has to be converted to a local date first, as the roll-ups hold dates already. If
// neither table has a matching row the result is empty, which is not an error.
Result<std::optional<std::string>> first_usage_date(const Database& db,
                                                    const UsageFilters& filters) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  PricingSlot slot;
  // The statement and parameters of one side's minimum, with the filters for its aliases.
  auto side =
      [&](std::string_view alias, std::string_view providers_alias,
          std::string_view select) -> Result<std::pair<std::string, std::vector<SqlValue>>> {
    // A fresh filter for each side, since the conditions name that side's aliases. The pricing
    // slot is shared, so the second side can reuse an index that the first one loaded.
    SqlFilter f;
    TRY_VOID(usage_query_sql(conn, filters, slot, alias, providers_alias, f));
    auto [where, params] = usage_filter_and(std::move(f));
    return std::pair{fmt::format("{} {} {}", select,
                                 providers_join_clause(filters, alias, providers_alias), where),
                     std::move(params)};
  };
  std::optional<std::chrono::year_month_day> first;
  const auto [log_sql, log_params] =
      TRY(side("l", "p", "SELECT MIN(l.created_at) FROM proxy_request_logs l"));
  auto log_stmt = TRY(conn.prepare_cached(log_sql));
  // MIN over no rows still returns one row, holding NULL; the optional reader turns that into an
  // empty value.
  const auto log_min = TRY(query_row_optional_i64(*log_stmt, log_params));
  if (log_min) {
    first = ymd_of(TRY(local_tm(*log_min)));
  }
  const auto [roll_sql, roll_params] =
      TRY(side("r", "p2", "SELECT MIN(r.date) FROM usage_daily_rollups r"));
  auto roll_stmt = TRY(conn.prepare_cached(roll_sql));
  const auto roll_min = TRY(query_row_optional_text(*roll_stmt, roll_params));
  if (roll_min) {
    const auto day = parse_ymd(*roll_min);
    // A roll-up date that is not a calendar date fails the call, so the comparison below works on
    // real dates and not on arbitrary text.
    if (!day) {
      return fail(AppError::database(
          fmt::format("解析 rollup 日期失败: input is not a %Y-%m-%d date: {}", *roll_min)));
    }
    if (!first || *day < *first) {
      first = *day;
    }
  }
  if (!first) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(format_ymd(*first));
}

Result<std::vector<AppUsageSummary>> usage_summary_by_app(const Database& db,
                                                          const UsageRange& range,
                                                          const UsageFilters& filters) {
  UsageFilters f = filters;
  // The result has one entry per app, so a filter on a single app is dropped; the provider and
  // model filters still apply.
  f.app_type.reset();
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  PricingSlot slot;
  auto sums = TRY(visible_log_sums_by_app(conn, f, slot, range.start, range.end));
  const DayRange days = TRY(usage_day_range(range));
  auto roll_filter = TRY(rollup_date_filter(conn, f, slot, days));
  auto [roll_where, roll_params] = usage_filter_and(std::move(roll_filter));
  // The same expression is selected and grouped by, so app types that it maps to one name form one
  // entry.
  const std::string app = usage_app_group_expr("r.app_type");
  const std::string sql = fmt::format(
      "SELECT {0}, COALESCE(SUM(r.request_count), 0), "
      "COALESCE(SUM(CAST(r.total_cost_usd AS REAL)), 0), COALESCE(SUM({1}), 0), "
      "COALESCE(SUM(r.output_tokens), 0), COALESCE(SUM(r.cache_creation_tokens), 0), "
      "COALESCE(SUM(r.cache_read_tokens), 0), COALESCE(SUM(r.success_count), 0) "
      "FROM usage_daily_rollups r {2} {3} GROUP BY {0}",
      app, input_tokens_sql_expr("r"), providers_join_clause(f, "r", "p2"), roll_where);
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY_VOID(stmt->bind_all(std::span<const SqlValue>(roll_params)));
  TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
    // The index operator creates an entry for an app that has roll-up rows but no log rows, so
    // that app is not lost.
    sums[TRY(row.get_text(0))].add(TRY(read_log_sums(row, 1)));
    return {};
  }));
  std::vector<AppUsageSummary> out;
  for (const auto& [app_type, s] : sums) {
    AppUsageSummary a{app_type, make_summary(s)};
    // An app is left out only when it has neither requests nor tokens.
    if (a.summary.total_requests != 0 || a.summary.real_total_tokens != 0) {
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Sums the rows of one session that did not come from the proxy. The app type is compared after
// usage_app_group_expr, so callers pass the grouped name that usage_summary_by_app returns. Only
// the log table is read, as the roll-up queries here have no session to filter on.
Result<UsageSummary> session_usage_summary(const Database& db, std::string_view app_type,
                                           std::string_view session_id) {
  auto guard = TRY(db.lock_conn());
  // The seven columns follow the order that usage_summary_from_row reads. Numbered placeholders
  // tie the session id to ?1 and the app type to ?2.
  const std::string sql = fmt::format(
      "SELECT COUNT(*), COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0), COALESCE(SUM({0}), 0), "
      "COALESCE(SUM(l.output_tokens), 0), COALESCE(SUM(l.cache_creation_tokens), 0), "
      "COALESCE(SUM(l.cache_read_tokens), 0), "
      "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), 0) "
      "FROM proxy_request_logs l WHERE l.session_id = ?1 AND {1} = ?2 AND {2} <> 'proxy'",
      input_tokens_sql_expr("l"), usage_app_group_expr("l.app_type"), data_source_expr("l"));
  return guard->query_row(sql, {session_id, app_type}, usage_summary_from_row);
}

// ---- Trends ------------------------------------------------------------------------------------

namespace {

// Leaves the date empty for the caller to fill. total_tokens is input plus output without the
// cache counts, so it is not the same figure as real_total_tokens of the summary.
DailyStats trend_point(const LogSums& t) {
  DailyStats p;
  p.request_count = t.request_count;
  p.total_cost = six(t.total_cost);
  p.total_tokens = t.input_tokens + t.output_tokens;
  p.total_input_tokens = t.input_tokens;
  p.total_output_tokens = t.output_tokens;
  p.total_cache_creation_tokens = t.cache_creation_tokens;
  p.total_cache_read_tokens = t.cache_read_tokens;
  return p;
}

// Builds a series without gaps. A span of up to one day is split into hour-long buckets counted
// from the start and read from the log alone; a longer span is split into local calendar days,
// with roll-ups added for full days. Buckets without data become points with zero counts.
Result<std::vector<DailyStats>> usage_trends(const Database& db, const UsageRange& range,
                                             const UsageFilters& filters, std::int64_t now,
                                             Plan plan) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  PricingSlot slot;
  const std::int64_t end = range.end.value_or(now);
  // A missing start, or one not before the end, is replaced by one day before the end. The inner
  // test keeps that subtraction from running below the smallest 64-bit value.
  const std::int64_t start = range.start && *range.start < end
                                 ? *range.start
                                 : (end >= std::numeric_limits<std::int64_t>::min() + kDaySecs
                                        ? end - kDaySecs
                                        : std::numeric_limits<std::int64_t>::min());
  // A start far in the past cannot overflow the span: it is then simply more than a day.
  std::int64_t span = 0;
  if (__builtin_sub_overflow(end, start, &span)) {
    span = std::numeric_limits<std::int64_t>::max();
  }

  const std::string dedup = TRY(duplicate_exclusion(conn, plan, start, end));
  SqlFilter cond;
  TRY_VOID(usage_query_sql(conn, filters, slot, "l", "p", cond));
  // The filters come as a suffix to the fixed conditions of where_l, with their values apart,
  // because the daily and the hourly statement put different values in front of them.
  auto [and_suffix, cond_params] = std::move(cond).into_and_suffix();
  const std::string join_l = providers_join_clause(filters, "l", "p");
  const std::string in_l = input_tokens_sql_expr("l");
  // The column order after the bucket column is fixed: requests, cost, total tokens, input,
  // output, cache creation, cache read. The row readers of the Reference plan depend on it.
  const std::string sums_l = fmt::format(
      "COUNT(*) as request_count, COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0) as "
      "total_cost, COALESCE(SUM(({0}) + l.output_tokens), 0) as total_tokens, "
      "COALESCE(SUM({0}), 0) as total_input_tokens, COALESCE(SUM(l.output_tokens), 0) as "
      "total_output_tokens, COALESCE(SUM(l.cache_creation_tokens), 0) as "
      "total_cache_creation_tokens, COALESCE(SUM(l.cache_read_tokens), 0) as "
      "total_cache_read_tokens",
      in_l);
  // In SQLite a plain ? takes the number after the highest one used so far. The filter values
  // therefore start at 3 in the daily statement and at 5 in the hourly one, whose select list has
  // already used ?3 and ?4.
  const std::string where_l =
      fmt::format("WHERE l.created_at >= ?1 AND l.created_at <= ?2 AND {} {}", dedup, and_suffix);

  std::vector<DailyStats> points;
  if (span > kDaySecs) {
    const auto first_day = ymd_of(TRY(local_tm(start)));
    const auto last_day = ymd_of(TRY(local_tm(end)));
    // Counts both end days: from the 10th to the 12th gives 2 + 1 = 3 points.
    const auto n_days =
        (std::chrono::sys_days{last_day} - std::chrono::sys_days{first_day}).count() + 1;

    std::map<std::string, DailyStats, std::less<>> by_day;
    std::vector<DailyStats> log_rows;
    if (plan == Plan::Indexed) {
      // The segments cut the range at local day changes, so the sums can be taken by timestamp
      // without converting each row to a local date.
      LocalDaySegments segments = TRY(local_day_segments(start, end));
      const auto sums =
          TRY(visible_log_sums(conn, filters, slot, {start, end, {}, std::move(segments.cuts)}));
      std::map<std::string, LogSums, std::less<>> per_date;
      // sums[i] belongs to segments.dates[i]. Segments that carry the same date are added
      // together, and segments without requests are skipped.
      for (std::size_t i = 0; i < sums.size(); ++i) {
        if (sums[i].request_count > 0) {
          per_date[segments.dates[i]].add(sums[i]);
        }
      }
      for (auto& [date, t] : per_date) {
        log_rows.push_back(trend_point(t));
        log_rows.back().date = date;
      }
    }
    const std::string log_sql = fmt::format(
        "SELECT date(l.created_at, 'unixepoch', 'localtime') as bucket_date, {} FROM "
        "proxy_request_logs l {} {} GROUP BY bucket_date ORDER BY bucket_date ASC",
        sums_l, join_l, where_l);
    // The range bounds fill ?1 and ?2, and the filter values follow.
    std::vector<SqlValue> log_params{SqlValue(start), SqlValue(end)};
    log_params.insert(log_params.end(), cond_params.begin(), cond_params.end());
    if (plan == Plan::Reference) {
      log_rows = TRY(query_all(conn, log_sql, log_params, [](const Row& row) -> Result<DailyStats> {
        DailyStats s;
        s.date = TRY(row.get_text(0));
        s.request_count = TRY(row.get_i64(1));
        s.total_cost = six(TRY(row.get_f64(2)));
        s.total_tokens = TRY(row.get_i64(3));
        s.total_input_tokens = TRY(row.get_i64(4));
        s.total_output_tokens = TRY(row.get_i64(5));
        s.total_cache_creation_tokens = TRY(row.get_i64(6));
        s.total_cache_read_tokens = TRY(row.get_i64(7));
        return s;
      }));
    }
    for (auto& s : log_rows) {
      const auto day = parse_ymd(s.date);
      if (!day) {
        return fail(AppError::database("解析趋势日期失败: invalid date"));
      }
      // Parsing and formatting again gives log and roll-up rows the same key form, without which
      // one day could end up under two keys.
      const std::string key = format_ymd(*day);
      by_day[key] = std::move(s);
    }

    // Only days lying fully inside the range are read from the roll-ups; the partial first and
    // last day come from the log.
    const DayRange days = TRY(usage_day_range({start, end}));
    auto roll_filter = TRY(rollup_date_filter(conn, filters, slot, days));
    auto [roll_where, roll_params] = usage_filter_and(std::move(roll_filter));
    const std::string in_r = input_tokens_sql_expr("r");
    const std::string roll_sql = fmt::format(
        "SELECT r.date, COALESCE(SUM(r.request_count), 0), "
        "COALESCE(SUM(CAST(r.total_cost_usd AS REAL)), 0), "
        "COALESCE(SUM(({0}) + r.output_tokens), 0), COALESCE(SUM({0}), 0), "
        "COALESCE(SUM(r.output_tokens), 0), COALESCE(SUM(r.cache_creation_tokens), 0), "
        "COALESCE(SUM(r.cache_read_tokens), 0) FROM usage_daily_rollups r {1} {2} "
        "GROUP BY r.date ORDER BY r.date ASC",
        in_r, providers_join_clause(filters, "r", "p2"), roll_where);
    auto roll_rows = TRY(query_all(conn, roll_sql, roll_params, read_rollup_trend_row));
    for (const auto& r : roll_rows) {
      const auto day = parse_ymd(r.date);
      if (!day) {
        return fail(AppError::database("解析 rollup 趋势日期失败: invalid date"));
      }
      const std::string key = format_ymd(*day);
      auto it = by_day.find(key);
      // A day that exists only in the roll-ups gets a new entry, and the loop moves on so that it
      // is not added a second time below.
      if (it == by_day.end()) {
        DailyStats s;
        s.request_count = r.request_count;
        s.total_cost = six(r.cost);
        s.total_tokens = r.total_tokens;
        s.total_input_tokens = r.input_tokens;
        s.total_output_tokens = r.output_tokens;
        s.total_cache_creation_tokens = r.cache_creation_tokens;
        s.total_cache_read_tokens = r.cache_read_tokens;
        by_day.emplace(key, std::move(s));
        continue;
      }
      DailyStats& s = it->second;
      s.request_count += r.request_count;
      s.total_tokens += r.total_tokens;
      s.total_input_tokens += r.input_tokens;
      s.total_output_tokens += r.output_tokens;
      s.total_cache_creation_tokens += r.cache_creation_tokens;
      s.total_cache_read_tokens += r.cache_read_tokens;
      // The cost of the log side is already text here, so it is read back before adding:
      // "1.250000" plus 0.5 becomes "1.750000". Text that is not entirely a number counts as 0.
      // from_chars ignores the locale, so the decimal point is always a dot.
      double stored = 0;
      const char* first = s.total_cost.data();
      const char* last = first + s.total_cost.size();
      if (auto [ptr, ec] = std::from_chars(first, last, stored); ec != std::errc() || ptr != last) {
        stored = 0;
      }
      s.total_cost = six(stored + r.cost);
    }

    points.reserve(static_cast<std::size_t>(std::max<long>(n_days, 0)));
    // Walks the calendar rather than the map, which keeps the points in order and gives days
    // without data their own point.
    for (long i = 0; i < n_days; ++i) {
      const std::string key = format_ymd(add_days(first_day, static_cast<int>(i)));
      DailyStats p;
      if (auto it = by_day.find(key); it != by_day.end()) {
        p = it->second;
      } else {
        p.total_cost = "0.000000";
      }
      // Replaces the plain date with the local start of that day. The offset is worked out per
      // day, so it may differ within one series when daylight time changes.
      p.date = local_midnight_rfc3339(key);
      points.push_back(std::move(p));
    }
    return points;
  }

  // Rounds up to whole hours and uses at least one bucket: 5400 seconds give (5400 + 3599) / 3600
  // = 2, and a full day gives 24.
  const std::int64_t buckets = span < 1 ? 1 : (span + kHourSecs - 1) / kHourSecs;
  // With two arguments MIN is SQLite's scalar minimum, not an aggregate. It caps the index at the
  // last bucket: with a span of 7200 there are 2 buckets, and a row at exactly the end would
  // compute 2 but is put into bucket 1.
  const std::string hour_sql = fmt::format(
      "SELECT MIN(CAST((l.created_at - ?1) / ?3 AS INTEGER), ?4) as bucket_idx, {} FROM "
      "proxy_request_logs l {} {} GROUP BY bucket_idx ORDER BY bucket_idx ASC",
      sums_l, join_l, where_l);
  std::map<std::int64_t, UsageTrendPoint> by_idx;
  if (plan == Plan::Indexed) {
    LogSumsQuery q{start, end, {}, {}};
    // Cuts are placed only between buckets, so there is one fewer than there are buckets. There is
    // none at the end of the range, which keeps a row at the very end in the last bucket, as the
    // cap in the SQL does.
    for (std::int64_t i = 1; i < buckets; ++i) {
      q.cuts.push_back(start + i * kHourSecs);
    }
    const auto sums = TRY(visible_log_sums(conn, filters, slot, q));
    for (std::size_t i = 0; i < sums.size(); ++i) {
      if (sums[i].request_count > 0) {
        by_idx[static_cast<std::int64_t>(i)] = trend_point(sums[i]);
      }
    }
  } else {
    // The values for ?1 to ?4 in number order, then the filter values.
    std::vector<SqlValue> params{SqlValue(start), SqlValue(end), SqlValue(kHourSecs),
                                 SqlValue(buckets - 1)};
    params.insert(params.end(), cond_params.begin(), cond_params.end());
    auto rows = TRY(query_all(conn, hour_sql, params, read_trend_bucket_row));
    for (auto& r : rows) {
      by_idx[r.bucket_idx] = std::move(r.point);
    }
  }
  points.reserve(static_cast<std::size_t>(buckets));
  for (std::int64_t i = 0; i < buckets; ++i) {
    DailyStats p;
    if (auto it = by_idx.find(i); it != by_idx.end()) {
      p = it->second;
    } else {
      p.total_cost = "0.000000";
    }
    // The label is the start of the bucket, not a full clock hour: a range from 10:15 has points
    // at 10:15, 11:15 and so on.
    p.date = TRY(local_rfc3339(start + i * kHourSecs));
    points.push_back(std::move(p));
  }
  return points;
}

}  // namespace

Result<std::vector<DailyStats>> get_usage_trends(const Database& db, const UsageRange& range,
                                                 const UsageFilters& filters) {
  return get_usage_trends_at(db, range, filters, static_cast<std::int64_t>(std::time(nullptr)));
}

// Taking the current time as an argument makes the result repeatable when the range has no end.
Result<std::vector<DailyStats>> get_usage_trends_at(const Database& db, const UsageRange& range,
                                                    const UsageFilters& filters, std::int64_t now) {
  return usage_trends(db, range, filters, now, Plan::Indexed);
}

Result<std::vector<DailyStats>> reference_usage_trends_at(const Database& db,
                                                          const UsageRange& range,
                                                          const UsageFilters& filters,
                                                          std::int64_t now) {
  return usage_trends(db, range, filters, now, Plan::Reference);
}

// ---- Provider and model statistics -------------------------------------------------------------

namespace {

// The sums of the log sub-query of the provider statistics, over the bucket and edge rows of
// `source` (alias x).
constexpr std::string_view kStatsSourceSums =
    "SUM(x.request_count) as request_count, SUM(x.total_tokens) as total_tokens, "
    "SUM(x.total_cost) as total_cost, SUM(x.success_count) as success_count, ";
// Has no trailing comma, unlike kStatsSourceSums, so it has to be the last part of a select list.
constexpr std::string_view kStatsSourceSpeedSums =
    "SUM(x.speed_output) as speed_output, SUM(x.speed_gen_ms) as speed_gen_ms, SUM(x.est_output) "
    "as est_output, SUM(x.est_ms) as est_ms, SUM(x.cache_read) as cache_read, SUM(x.cacheable) as "
    "cacheable";

// A median over pairs of value and count, giving the same result as median_ms on the expanded
// list. The same value may occur in several pairs after a merge, because only the running count
// matters.
std::uint64_t median_of_counts(FirstTokenCounts::Counts v) {
  std::sort(v.begin(), v.end());
  std::int64_t total = 0;
  for (const auto& [ms, n] : v) {
    total += n;
  }
  // Returns before the position lookup, which reads the last pair and therefore needs a non-empty
  // list.
  if (total <= 0) {
    return 0;
  }
  // The value at sorted position `at` (0-based).
  auto at = [&](std::int64_t k) {
    // Subtracts each pair's count until the position falls inside a pair. For (10, 2) and (30, 2)
    // the total is 4: position 2 passes the first pair and finds 30, position 1 finds 10, and the
    // median is 10 + 20 / 2 = 20.
    for (const auto& [ms, n] : v) {
      if (k < n) {
        return ms;
      }
      k -= n;
    }
    return v.back().first;
  };
  const std::int64_t mid = total / 2;
  const std::uint64_t hi = at(mid);
  if (total % 2 == 1) {
    return hi;
  }
  const std::uint64_t lo = at(mid - 1);
  return lo + (hi - lo) / 2;
}

// The medians of the counts, their keys mapped through `key_of` (counts of keys that map to one
// key are merged).
template <class KeyOf>
FirstTokenMedians medians_of_counts(FirstTokenCounts counts, KeyOf key_of) {
  FirstTokenMedians out;
  for (auto* side : {&counts.proxy, &counts.imported}) {
    std::map<std::string, FirstTokenCounts::Counts, std::less<>> merged;
    for (auto& [key, list] : *side) {
      auto& into = merged[key_of(key)];
      // The first list for a key is moved and later ones are appended. The order does not matter
      // since median_of_counts sorts, and merging before the median avoids taking a median of
      // medians.
      if (into.empty()) {
        into = std::move(list);
      } else {
        into.insert(into.end(), list.begin(), list.end());
      }
    }
    // The loop handles proxy and imported counts alike; comparing the address tells which output
    // map the results belong in.
    auto& medians = side == &counts.proxy ? out.proxy : out.imported;
    for (auto& [key, list] : merged) {
      medians.emplace(key, median_of_counts(std::move(list)));
    }
  }
  return out;
}

// One statement adds the log groups and the roll-up groups, and a separate pass gets the
// first-token medians, which cannot be derived from sums. The two are joined in the row reader by
// a key made of provider id and app type.
Result<std::vector<ProviderStats>> provider_stats(const Database& db, const UsageRange& range,
                                                  const UsageFilters& filters, Plan plan) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  PricingSlot slot;
  auto [log, roll] = TRY(build_log_and_rollup(conn, filters, slot, range, plan));
  std::string log_select;
  std::vector<SqlValue> log_params = log.params;
  if (plan == Plan::Reference) {
    // Selects the provider name, so the providers join is present even when there is no provider
    // filter. The columns must stay in the same order as the roll-up half, because UNION ALL pairs
    // them by position.
    log_select = fmt::format(
        "SELECT l.provider_id, l.app_type, {pn_l} as provider_name, COUNT(*) as request_count, "
        "COALESCE(SUM({tt_l}), 0) as total_tokens, COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), "
        "0) as total_cost, COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 "
        "THEN 1 ELSE 0 END), 0) as success_count, COALESCE(SUM(l.latency_ms), 0) as latency_sum, "
        "COALESCE(SUM(CASE WHEN {ps} THEN l.output_tokens ELSE 0 END), 0) as speed_output, "
        "COALESCE(SUM(CASE WHEN {ps} THEN l.latency_ms - l.first_token_ms ELSE 0 END), 0) as "
        "speed_gen_ms, COALESCE(SUM(CASE WHEN {ss} THEN l.output_tokens ELSE 0 END), 0) as "
        "est_output, COALESCE(SUM(CASE WHEN {ss} THEN l.latency_ms ELSE 0 END), 0) as est_ms, "
        "COALESCE(SUM(l.cache_read_tokens), 0) as cache_read, COALESCE(SUM(({in_l}) + "
        "l.cache_creation_tokens + l.cache_read_tokens), 0) as cacheable "
        "FROM proxy_request_logs l {jl} {lw} GROUP BY l.provider_id, l.app_type",
        fmt::arg("pn_l", provider_name_expr("p", "l")),
        fmt::arg("tt_l", total_tokens_sql_expr("l")), fmt::arg("ps", proxy_speed_condition("l")),
        fmt::arg("ss", session_speed_condition("l")), fmt::arg("in_l", input_tokens_sql_expr("l")),
        fmt::arg("jl", kProvidersJoinL), fmt::arg("lw", log.where));
  } else {
    // The same groups from the buckets, with the rows at the range's edges.
    StatsSource source = TRY(visible_log_stats_source(conn, filters, slot, range.start, range.end,
                                                      StatsGroup::Provider));
    log_select = fmt::format(
        "SELECT x.provider_id, x.app_type, {pn_x} as provider_name, {sums}SUM(x.latency_sum) as "
        "latency_sum, {speed} FROM ({source}) x LEFT JOIN providers p ON x.provider_id = p.id AND "
        "x.app_type = p.app_type GROUP BY x.provider_id, x.app_type",
        fmt::arg("pn_x", provider_name_expr("p", "x")), fmt::arg("sums", kStatsSourceSums),
        fmt::arg("speed", kStatsSourceSpeedSums), fmt::arg("source", source.select));
    // The source text has its own placeholders, so its values replace those of the log filter.
    log_params = std::move(source.params);
  }
  // UNION ALL keeps equal rows from the two halves, where UNION would drop one. The average
  // latency is weighted by requests: a roll-up of 10 requests at 200 ms contributes 2000, and 2
  // log requests totalling 800 ms bring it to 2800 / 12, about 233 ms. Roll-ups have no speed data
  // and contribute zeros.
  const std::string sql = fmt::format(
      "SELECT provider_id, app_type, provider_name, SUM(request_count) as request_count, "
      "SUM(total_tokens) as total_tokens, SUM(total_cost) as total_cost, SUM(success_count) as "
      "success_count, CASE WHEN SUM(request_count) > 0 THEN SUM(latency_sum) / SUM(request_count) "
      "ELSE 0 END as avg_latency, SUM(speed_output) as speed_output, SUM(speed_gen_ms) as "
      "speed_gen_ms, SUM(est_output) as est_output, SUM(est_ms) as est_ms, SUM(cache_read) as "
      "cache_read, SUM(cacheable) as cacheable FROM ("
      "{log_select} "
      "UNION ALL "
      "SELECT r.provider_id, r.app_type, {pn_r} as provider_name, COALESCE(SUM(r.request_count), "
      "0) as request_count, COALESCE(SUM({tt_r}), 0) as total_tokens, "
      "COALESCE(SUM(CAST(r.total_cost_usd AS REAL)), 0) as total_cost, "
      "COALESCE(SUM(r.success_count), 0) as success_count, COALESCE(SUM(r.avg_latency_ms * "
      "r.request_count), 0) as latency_sum, 0 as speed_output, 0 as speed_gen_ms, 0 as "
      "est_output, 0 as est_ms, COALESCE(SUM(r.cache_read_tokens), 0) as cache_read, "
      "COALESCE(SUM(({in_r}) + r.cache_creation_tokens + r.cache_read_tokens), 0) as cacheable "
      "FROM usage_daily_rollups r {jr} {rw} GROUP BY r.provider_id, r.app_type"
      ") GROUP BY provider_id, app_type ORDER BY total_cost DESC",
      fmt::arg("log_select", log_select), fmt::arg("pn_r", provider_name_expr("p2", "r")),
      fmt::arg("tt_r", total_tokens_sql_expr("r")), fmt::arg("in_r", input_tokens_sql_expr("r")),
      fmt::arg("jr", kProvidersJoinR), fmt::arg("rw", roll.where));

  FirstTokenMedians medians;
  if (plan == Plan::Reference) {
    medians = TRY(first_token_stats_query(conn, {"l.provider_id", "l.app_type"},
                                          fmt::format("FROM proxy_request_logs l {}", log.join),
                                          log.where, log.params));
  } else {
    // These keys are used unchanged, so they must already have the provider, separator, app type
    // form that is looked up below.
    medians = medians_of_counts(TRY(visible_first_token_counts(conn, filters, slot, range.start,
                                                               range.end, StatsGroup::Provider)),
                                [](const std::string& k) { return k; });
  }
  return query_all(
      conn, sql, concat(log_params, roll.params), [&](const Row& row) -> Result<ProviderStats> {
        ProviderStats s;
        s.provider_id = TRY(row.get_text(0));
        s.app_type = TRY(row.get_text(1));
        s.provider_name = TRY(row.get_text(2));
        s.request_count = TRY(row.get_i64(3));
        s.total_tokens = TRY(row.get_i64(4));
        s.total_cost = six(TRY(row.get_f64(5)));
        const std::int64_t success = TRY(row.get_i64(6));
        s.success_rate =
            success_rate(static_cast<double>(success), static_cast<double>(s.request_count));
        s.avg_latency_ms = truncate_u64(TRY(row.get_f64(7)));
        s.speed_output_tokens = clamp_u64(TRY(row.get_i64(8)));
        s.speed_generation_ms = clamp_u64(TRY(row.get_i64(9)));
        s.est_speed_output_tokens = clamp_u64(TRY(row.get_i64(10)));
        s.est_speed_duration_ms = clamp_u64(TRY(row.get_i64(11)));
        s.cache_read_tokens = clamp_u64(TRY(row.get_i64(12)));
        s.cacheable_input_tokens = clamp_u64(TRY(row.get_i64(13)));
        // Must match the key order of the medians: provider id first, then app type. A provider
        // with no measured first token is not in the map and keeps the field's default.
        const std::string key = s.provider_id + std::string(kKeySeparator) + s.app_type;
        if (auto it = medians.proxy.find(key); it != medians.proxy.end()) {
          s.first_token_median_ms = it->second;
        }
        if (auto it = medians.imported.find(key); it != medians.imported.end()) {
          s.est_first_token_median_ms = it->second;
        }
        return s;
      });
}

// SQL groups by the model text found in the rows; the code then folds together texts that resolve
// to the same price entry. The medians need the same folding, so each renamed text is remembered
// and applied to them as well.
Result<std::vector<ModelStats>> model_stats(const Database& db, const UsageRange& range,
                                            const UsageFilters& filters, Plan plan) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  PricingSlot slot;
  auto [log, roll] = TRY(build_log_and_rollup(conn, filters, slot, range, plan));
  const std::string key_l = pricing_model_expr("l");
  std::string log_select;
  std::vector<SqlValue> log_params = log.params;
  if (plan == Plan::Reference) {
    log_select = fmt::format(
        "SELECT {key_l} as model, COUNT(*) as request_count, COALESCE(SUM({tt_l}), 0) as "
        "total_tokens, COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0) as total_cost, "
        "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), "
        "0) as success_count, COALESCE(SUM(CASE WHEN {ps} THEN l.output_tokens ELSE 0 END), 0) as "
        "speed_output, COALESCE(SUM(CASE WHEN {ps} THEN l.latency_ms - l.first_token_ms ELSE 0 "
        "END), 0) as speed_gen_ms, COALESCE(SUM(CASE WHEN {ss} THEN l.output_tokens ELSE 0 END), "
        "0) as est_output, COALESCE(SUM(CASE WHEN {ss} THEN l.latency_ms ELSE 0 END), 0) as "
        "est_ms, COALESCE(SUM(l.cache_read_tokens), 0) as cache_read, COALESCE(SUM(({in_l}) + "
        "l.cache_creation_tokens + l.cache_read_tokens), 0) as cacheable "
        "FROM proxy_request_logs l {jl} {lw} GROUP BY {key_l}",
        fmt::arg("key_l", key_l), fmt::arg("tt_l", total_tokens_sql_expr("l")),
        fmt::arg("ps", proxy_speed_condition("l")), fmt::arg("ss", session_speed_condition("l")),
        fmt::arg("in_l", input_tokens_sql_expr("l")), fmt::arg("jl", log.join),
        fmt::arg("lw", log.where));
  } else {
    StatsSource source = TRY(
        visible_log_stats_source(conn, filters, slot, range.start, range.end, StatsGroup::Model));
    // No providers join is needed out here, since the result does not show a provider name.
    log_select =
        fmt::format("SELECT x.model as model, {sums}{speed} FROM ({source}) x GROUP BY x.model",
                    fmt::arg("sums", kStatsSourceSums), fmt::arg("speed", kStatsSourceSpeedSums),
                    fmt::arg("source", source.select));
    log_params = std::move(source.params);
  }
  const std::string sql = fmt::format(
      "SELECT model, SUM(request_count) as request_count, SUM(total_tokens) as total_tokens, "
      "SUM(total_cost) as total_cost, SUM(success_count) as success_count, SUM(speed_output) as "
      "speed_output, SUM(speed_gen_ms) as speed_gen_ms, SUM(est_output) as est_output, "
      "SUM(est_ms) as est_ms, SUM(cache_read) as cache_read, SUM(cacheable) as cacheable FROM ("
      "{log_select} "
      "UNION ALL "
      "SELECT {key_r} as model, COALESCE(SUM(r.request_count), 0) as request_count, "
      "COALESCE(SUM({tt_r}), 0) as total_tokens, COALESCE(SUM(CAST(r.total_cost_usd AS REAL)), 0) "
      "as total_cost, COALESCE(SUM(r.success_count), 0) as success_count, 0 as speed_output, 0 "
      "as speed_gen_ms, 0 as est_output, 0 as est_ms, COALESCE(SUM(r.cache_read_tokens), 0) as "
      "cache_read, COALESCE(SUM(({in_r}) + r.cache_creation_tokens + r.cache_read_tokens), 0) as "
      "cacheable FROM usage_daily_rollups r {jr} {rw} GROUP BY {key_r}"
      ") GROUP BY model ORDER BY total_cost DESC",
      fmt::arg("log_select", log_select), fmt::arg("key_r", pricing_model_expr("r")),
      fmt::arg("tt_r", total_tokens_sql_expr("r")), fmt::arg("in_r", input_tokens_sql_expr("r")),
      fmt::arg("jr", roll.join), fmt::arg("rw", roll.where));
  auto rows = TRY(query_all(conn, sql, concat(log_params, roll.params), read_model_stats_row));

  // Holds the cost as a number until every row has been added, so rounding to six digits happens
  // once.
  struct Group {
    ModelStatsRow sums;
    double cost = 0;
  };
  std::map<std::string, Group, std::less<>> groups;
  // Model texts folded into another group key, bound into the median query's CASE.
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& row : rows) {
    // Does work only while the slot is empty, so the price table is read once at most, and not at
    // all when there are no rows. The filters above may already have filled it.
    TRY_VOID(load_pricing_table_once(slot, conn));
    // The key is the price entry's id as stored, or the row's own text when nothing matches, so
    // models without a price still get a line.
    std::string key = match_pricing_model(*slot, row.model);
    if (key != row.model) {
      renames.emplace_back(row.model, key);
    }
    Group& g = groups[key];
    g.sums.request_count += row.request_count;
    g.sums.total_tokens += row.total_tokens;
    g.cost += row.cost;
    g.sums.success_count += row.success_count;
    g.sums.speed_output += row.speed_output;
    g.sums.speed_gen_ms += row.speed_gen_ms;
    g.sums.est_output += row.est_output;
    g.sums.est_ms += row.est_ms;
    g.sums.cache_read += row.cache_read;
    g.sums.cacheable += row.cacheable;
  }

  FirstTokenMedians medians;
  if (plan == Plan::Reference) {
    // Model texts travel as parameters: they come from other tools' logs.
    std::string key_expr = key_l;
    // The CASE stands in the select list, before the WHERE clause, so its values must come ahead
    // of the log filter's.
    std::vector<SqlValue> median_params;
    if (!renames.empty()) {
      // Gives "CASE key WHEN ? THEN ? ... ELSE key END", with two values for each renamed text.
      // Texts that were not renamed pass through the ELSE unchanged.
      key_expr = "CASE " + key_l;
      for (auto& [from, to] : renames) {
        key_expr += " WHEN ? THEN ?";
        median_params.emplace_back(from);
        median_params.emplace_back(to);
      }
      key_expr += " ELSE " + key_l + " END";
    }
    median_params.insert(median_params.end(), log.params.begin(), log.params.end());
    medians = TRY(first_token_stats_query(conn, {key_expr},
                                          fmt::format("FROM proxy_request_logs l {}", log.join),
                                          log.where, median_params));
  } else {
    // The first rename of a text wins, as in the CASE above.
    std::map<std::string, std::string, std::less<>> renamed;
    for (auto& [from, to] : renames) {
      renamed.emplace(from, to);
    }
    // The key function applies the renames before the lists are merged, so a folded model's median
    // is taken over all its requests.
    medians = medians_of_counts(TRY(visible_first_token_counts(conn, filters, slot, range.start,
                                                               range.end, StatsGroup::Model)),
                                [&](const std::string& k) {
                                  auto it = renamed.find(k);
                                  return it == renamed.end() ? k : it->second;
                                });
  }

  // The numeric cost travels along for sorting; the formatted text is rounded and would not sort
  // by value.
  std::vector<std::pair<double, ModelStats>> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    ModelStats s;
    s.model = key;
    s.request_count = g.sums.request_count;
    s.total_tokens = g.sums.total_tokens;
    s.total_cost = six(g.cost);
    // The average uses the unrounded cost, and a group without requests gets zero instead of a
    // division by zero: 0.3 over 3 requests is "0.100000".
    s.avg_cost_per_request = g.sums.request_count == 0
                                 ? "0.000000"
                                 : six(g.cost / static_cast<double>(g.sums.request_count));
    s.success_rate = success_rate(static_cast<double>(g.sums.success_count),
                                  static_cast<double>(g.sums.request_count));
    s.cache_read_tokens = g.sums.cache_read;
    s.cacheable_input_tokens = g.sums.cacheable;
    s.speed_output_tokens = g.sums.speed_output;
    s.speed_generation_ms = g.sums.speed_gen_ms;
    s.est_speed_output_tokens = g.sums.est_output;
    s.est_speed_duration_ms = g.sums.est_ms;
    if (auto it = medians.proxy.find(key); it != medians.proxy.end()) {
      s.first_token_median_ms = it->second;
    }
    if (auto it = medians.imported.find(key); it != medians.imported.end()) {
      s.est_first_token_median_ms = it->second;
    }
    out.emplace_back(g.cost, std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // strong_order ranks every double, NaN included, as std::sort needs a consistent order. The
    // arguments are swapped to put the highest cost first.
    const auto c = std::strong_order(b.first, a.first);  // highest cost first, total order
    if (c != 0) {
      return c < 0;
    }
    // Equal costs fall back to the model name. Names are unique, being map keys, so the order is
    // the same on every run.
    return a.second.model < b.second.model;
  });
  std::vector<ModelStats> result;
  result.reserve(out.size());
  for (auto& [cost, s] : out) {
    result.push_back(std::move(s));
  }
  return result;
}

}  // namespace

Result<std::vector<ProviderStats>> get_provider_stats(const Database& db, const UsageRange& range,
                                                      const UsageFilters& filters) {
  return provider_stats(db, range, filters, Plan::Indexed);
}

Result<std::vector<ProviderStats>> reference_provider_stats(const Database& db,
                                                            const UsageRange& range,
                                                            const UsageFilters& filters) {
  return provider_stats(db, range, filters, Plan::Reference);
}

Result<std::vector<ModelStats>> get_model_stats(const Database& db, const UsageRange& range,
                                                const UsageFilters& filters) {
  return model_stats(db, range, filters, Plan::Indexed);
}

Result<std::vector<ModelStats>> reference_model_stats(const Database& db, const UsageRange& range,
                                                      const UsageFilters& filters) {
  return model_stats(db, range, filters, Plan::Reference);
}

// ---- Request log -------------------------------------------------------------------------------

namespace {

// Returns one zero-based page, newest first, with the total of all matching rows. The total comes
// from a cache when possible. The read can also write: rows without a cost are priced and stored
// before they are returned.
Result<PaginatedLogs> request_logs(const Database& db, const models::LogFilters& filters,
                                   std::uint32_t page, std::uint32_t page_size, Plan plan) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  PricingSlot slot;
  auto filter = TRY(request_log_page_filter(conn, filters, slot, plan));
  auto [where, params] = usage_filter_and(std::move(filter));

  std::uint32_t total = 0;
  {
    // The connection lock is held: no other count can land in between.
    RequestLogCountCache count_cache = db.request_log_count_cache();
    // The lookup gets the connection as well as the filters, as a stored count is kept together
    // with the connection's change counter.
    const std::optional<std::uint32_t> cached =
        TRY(cached_request_log_count(count_cache, conn, filters));
    if (cached) {
      total = *cached;
    } else {
      std::int64_t n = 0;
      if (plan == Plan::Indexed) {
        const UsageFilters uf{filters.app_type, filters.provider_name, filters.model};
        std::optional<std::int64_t> status;
        if (filters.status_code) {
          status = *filters.status_code;
        }
        n = TRY(visible_log_sums(conn, uf, slot,
                                 {filters.start_date, filters.end_date, status, {}}))
                .front()
                .request_count;
      } else {
        // The join is always included because the where text may name the providers table.
        const std::string count_sql =
            fmt::format("SELECT COUNT(*) FROM proxy_request_logs l {} {}", kProvidersJoinL, where);
        auto counts =
            TRY(query_all(conn, count_sql, params,
                          [](const Row& r) -> Result<std::int64_t> { return r.get_i64(0); }));
        n = counts.empty() ? 0 : counts.front();
      }
      // The total saturates at the largest 32-bit value instead of wrapping to a small number.
      total = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
      // Read while the lock is still held, so the change counter belongs to the same state of the
      // database as the count stored with it.
      const std::int64_t changes = TRY(read_total_changes(conn));
      store_request_log_count(count_cache, filters, changes, total);
      db.store_request_log_count_cache(std::move(count_cache));
    }
  }

  // Both factors reach 2^32 - 1, so the product needs the full unsigned 64 bits; an offset
  // past the rows (or past what SQLite can bind) is an empty page like any page past the end.
  const std::uint64_t offset = static_cast<std::uint64_t>(page) * page_size;
  // A total at the limit may stand for more rows, so it must not be used to decide that a page
  // lies past the end.
  const bool total_is_exact = total < std::numeric_limits<std::uint32_t>::max();
  // With 45 rows and a page size of 20, page 2 starts at 40 and has 5 rows, while page 3 starts at
  // 60 and is answered without a query. The test against the signed limit comes before the cast
  // that binds the offset.
  if (page_size == 0 ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      (total_is_exact && offset >= total)) {
    return PaginatedLogs{{}, total, page, page_size};
  }
  const std::string page_sql = fmt::format(
      "SELECT {} FROM proxy_request_logs l {} {} ORDER BY l.created_at DESC LIMIT ? OFFSET ?",
      request_log_select_list(), kProvidersJoinL, where);
  // LIMIT and OFFSET stand last in the text, so their values go after those of the filter.
  std::vector<SqlValue> page_params = params;
  page_params.emplace_back(static_cast<std::int64_t>(page_size));
  page_params.emplace_back(static_cast<std::int64_t>(offset));
  auto rows = TRY(query_all(conn, page_sql, page_params, read_request_log_row));
  // Shared by the rows of the page, so a model whose price was found is looked up once.
  PriceCache prices;
  for (auto& row : rows) {
    TRY(recompute_request_costs(conn, row, prices));
  }
  return PaginatedLogs{std::move(rows), total, page, page_size};
}

}  // namespace

Result<PaginatedLogs> get_request_logs(const Database& db, const models::LogFilters& filters,
                                       std::uint32_t page, std::uint32_t page_size) {
  return request_logs(db, filters, page, page_size, Plan::Indexed);
}

Result<PaginatedLogs> reference_request_logs(const Database& db, const models::LogFilters& filters,
                                             std::uint32_t page, std::uint32_t page_size) {
  return request_logs(db, filters, page, page_size, Plan::Reference);
}

// Finds the row by id alone, with no duplicate exclusion, so a row hidden from the lists can still
// be opened. An unknown id gives an empty result, not an error. A missing cost is completed as on
// a page.
Result<std::optional<RequestLogDetail>> get_request_detail(const Database& db,
                                                           std::string_view request_id) {
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  const std::string sql =
      fmt::format("SELECT {} FROM proxy_request_logs l {} WHERE l.request_id = ?",
                  request_log_select_list(), kProvidersJoinL);
  auto row = TRY(conn.query_row_optional(sql, {SqlValue(request_id)}, read_request_log_row));
  if (!row) {
    return row;
  }
  PriceCache prices;
  TRY(recompute_request_costs(conn, *row, prices));
  return row;
}

// ---- Cost completion ---------------------------------------------------------------------------

Result<std::optional<ModelPrices>> cached_model_prices(Connection& conn, PriceCache& cache,
                                                       std::string_view model) {
  // The key is the model text as given, so two spellings of one model take two entries.
  if (auto it = cache.find(model); it != cache.end()) {
    return std::optional<ModelPrices>(it->second);
  }
  auto texts = TRY(lookup_model_price_texts(conn, model));
  // Only found prices are cached; a model without a price row is looked up again for its next
  // request.
  if (!texts) {
    return std::optional<ModelPrices>{};
  }
  // In the order of the four price texts, so the index of a text that does not parse selects the
  // matching message. find_model_pricing treats such a text as no price, but here it is an error.
  static constexpr std::string_view kErrors[] = {
      "解析输入价格失败: ", "解析输出价格失败: ", "解析缓存读取价格失败: ",
      "解析缓存写入价格失败: "};
  core::Decimal parsed[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = core::Decimal::parse((*texts)[i]);
    if (!v) {
      return fail(AppError::database(std::string(kErrors[i]) + v.error()));
    }
    parsed[i] = *v;
  }
  ModelPrices p{parsed[0], parsed[1], parsed[2], parsed[3]};
  cache.emplace(std::string(model), p);
  return std::optional<ModelPrices>(p);
}

// Fills in the cost of one row that has tokens but no positive total. It returns true only when
// the row was changed and written; false means there was nothing to do or no price to do it with.
// The caller's row is updated too, so it can be shown without reading it again.
Result<bool> recompute_request_costs(Connection& conn, RequestLogDetail& row, PriceCache& cache) {
  // A total that cannot be read counts as zero and is computed afresh.
  const auto total = core::Decimal::parse(row.total_cost_usd).value_or(core::Decimal{});
  const bool has_tokens = row.input_tokens > 0 || row.output_tokens > 0 ||
                          row.cache_read_tokens > 0 || row.cache_creation_tokens > 0;
  if (total.signum() > 0 || !has_tokens) {
    return false;
  }
  core::Decimal multiplier = core::Decimal::from_i64(1);
  // An unreadable multiplier is replaced by 1 and logged, so one bad value does not leave the row
  // without a cost.
  if (auto m = core::Decimal::parse(row.cost_multiplier)) {
    multiplier = *m;
  } else {
    TLOG_WARN(kUsageStatsTarget, "历史用量倍率解析失败 request_id={}: {} - {}", row.request_id,
              row.cost_multiplier, m.error());
  }
  // A multiplier of zero makes the total zero whatever the prices are, so the lookup is skipped.
  if (multiplier.is_zero()) {
    return false;
  }
  std::optional<ModelPrices> prices;
  // A known pricing model decides alone: if it has no price, the row's other names are not tried.
  if (row.pricing_model && !is_unknown_model_name(*row.pricing_model)) {
    prices = TRY(cached_model_prices(conn, cache, *row.pricing_model));
  } else {
    prices = TRY(cached_model_prices(conn, cache, row.model));
    // The requested model is used only when the row's own model name is an unknown-model name. A
    // real name without a price does not fall back, as that could charge another model's price.
    if (!prices && is_unknown_model_name(row.model) && row.request_model &&
        *row.request_model != row.model) {
      prices = TRY(cached_model_prices(conn, cache, *row.request_model));
    }
  }
  if (!prices) {
    return false;
  }
  std::uint64_t billable = row.input_tokens;
  const bool cache_in_input = row.app_type == "codex" || row.app_type == "gemini" ||
                              row.app_type == "grokbuild" || row.app_type == "agy";
  // For the listed apps the cached tokens are taken out of the input so they are not charged
  // twice. With input 1000, cache read 600 and cache creation 100, semantics 1 bills 300,
  // semantics 2 bills 1000 and other values bill 400. Each step stops at 0, since an unsigned
  // subtraction would wrap.
  if (cache_in_input && row.input_token_semantics != 2) {
    billable = billable > row.cache_read_tokens ? billable - row.cache_read_tokens : 0;
    if (row.input_token_semantics == 1) {
      billable = billable > row.cache_creation_tokens ? billable - row.cache_creation_tokens : 0;
    }
  }
  // Prices are per million tokens, so the product is divided by 10^6: 2000 tokens at 3 dollars
  // give 6000, which becomes 0.006. An empty result means that the product left the decimal range.
  auto cost = [](std::uint64_t tokens, const core::Decimal& price) -> std::optional<core::Decimal> {
    auto p = core::Decimal::from_u64(tokens).checked_mul(price);
    if (!p) {
      return std::nullopt;
    }
    return p->div_pow10(6);
  };
  const auto in_cost = cost(billable, prices->input);
  const auto out_cost = cost(row.output_tokens, prices->output);
  const auto cr_cost = cost(row.cache_read_tokens, prices->cache_read);
  const auto cc_cost = cost(row.cache_creation_tokens, prices->cache_creation);
  // A result beyond the decimal range leaves the row as it is rather than failing the page.
  if (!in_cost || !out_cost || !cr_cost || !cc_cost) {
    return false;
  }
  // Once a step overflows, sum stays empty and the later steps are skipped. The multiplier applies
  // to the total only and the four parts are stored without it: parts adding up to 0.01 with a
  // multiplier of 1.5 give a total of 0.015.
  auto sum = in_cost->checked_add(*out_cost);
  if (sum) {
    sum = sum->checked_add(*cr_cost);
  }
  if (sum) {
    sum = sum->checked_add(*cc_cost);
  }
  if (sum) {
    sum = sum->checked_mul(multiplier);
  }
  // A zero total is not written, because the row would still count as missing its cost.
  if (!sum || sum->is_zero()) {
    return false;
  }
  row.input_cost_usd = format_cost_usd(*in_cost);
  row.output_cost_usd = format_cost_usd(*out_cost);
  row.cache_read_cost_usd = format_cost_usd(*cr_cost);
  row.cache_creation_cost_usd = format_cost_usd(*cc_cost);
  row.total_cost_usd = format_cost_usd(*sum);
  // Binds the very texts just put into the row, so database and caller show the same digits. No
  // transaction is opened here; a caller that updates many rows wraps the calls in its own.
  auto st = conn.execute(
      "UPDATE proxy_request_logs SET input_cost_usd = ?1, output_cost_usd = ?2, "
      "cache_read_cost_usd = ?3, cache_creation_cost_usd = ?4, total_cost_usd = ?5 WHERE "
      "request_id = ?6",
      {row.input_cost_usd, row.output_cost_usd, row.cache_read_cost_usd,
       row.cache_creation_cost_usd, row.total_cost_usd, row.request_id});
  if (!st) {
    return fail(AppError::database("更新请求成本失败: " + st.error().text));
  }
  return true;
}

// Prices all rows that lack a cost, or only those that a given model's price can affect, and
// returns how many were updated. It works on a connection that the caller has already locked.
Result<std::uint64_t> backfill_usage_costs_on_connection(Connection& conn,
                                                         std::optional<std::string_view> model_id) {
  // Selects by the same rule that recompute_request_costs checks: no positive total, but some
  // tokens. The statement has no providers join, so the select list is requested with NULL instead
  // of a provider expression.
  const std::string sql = fmt::format(
      "SELECT {} FROM proxy_request_logs l WHERE CAST(l.total_cost_usd AS REAL) <= 0 AND "
      "(l.input_tokens > 0 OR l.output_tokens > 0 OR l.cache_read_tokens > 0 OR "
      "l.cache_creation_tokens > 0)",
      request_log_select_list("NULL"));
  auto rows = TRY(query_all(conn, sql, {}, read_request_log_row));
  if (model_id) {
    // The changed model is expanded into its candidate names once, and then each row is tested
    // against them. Rows that this price cannot touch are dropped before any work starts.
    const auto changed = pricing_lookup_candidates(*model_id);
    std::erase_if(rows, [&](const RequestLogDetail& row) {
      return !usage_row_matches_pricing_candidates(row, changed);
    });
  }
  // Returns before a transaction is opened when there is nothing to price.
  if (rows.empty()) {
    return std::uint64_t{0};
  }
  auto tx = Transaction::begin(conn);
  if (!tx) {
    return fail(AppError::database("启动用量成本回填事务失败: " + tx.error().text));
  }
  // Lives for this run only, so prices changed afterwards are read anew by the next run.
  PriceCache cache;
  std::uint64_t updated = 0;
  for (auto& row : rows) {
    // Rows that still have no price return false and are not counted. An error leaves the function
    // before the commit.
    if (TRY(recompute_request_costs(conn, row, cache))) {
      ++updated;
    }
  }
  if (auto st = tx->commit(); !st) {
    return fail(AppError::database("提交用量成本回填事务失败: " + st.error().text));
  }
  if (updated > 0) {
    TLOG_INFO(kUsageStatsTarget, "已回填 {} 条缺失的用量成本", updated);
  }
  return updated;
}

// Takes the lock itself; code that already holds the connection calls
// backfill_usage_costs_on_connection directly.
Result<std::uint64_t> backfill_missing_usage_costs(const Database& db) {
  auto guard = TRY(db.lock_conn());
  return backfill_usage_costs_on_connection(*guard, std::nullopt);
}

Result<std::uint64_t> backfill_usage_costs_for_model(const Database& db,
                                                     std::string_view model_id) {
  auto guard = TRY(db.lock_conn());
  return backfill_usage_costs_on_connection(*guard, model_id);
}

// ---- Single-row reads -------------------------------------------------------------------------

namespace {

// Binds, steps once and hands the first row to `read`.
template <class F>
auto first_row(Statement& stmt, std::span<const SqlValue> params, F&& read)
    -> decltype(read(std::declval<const Row&>())) {
  // The statement may have been used before, and SQLite refuses to bind values to one that is
  // still running, so it is reset first.
  stmt.reset();
  TRY_VOID(stmt.bind_all(params));
  // No row at all is an error here. The optional readers below are for statements that return a
  // row whose value may be NULL.
  if (!TRY(stmt.step())) {
    return fail(AppError::database(std::string(Connection::kNoRowsText)));
  }
  // Column data is valid only while the statement stays on this row, so the reader has to return
  // values of its own.
  return read(stmt.row());
}

}  // namespace

Result<bool> query_row_bool(Statement& stmt, std::span<const SqlValue> params) {
  return first_row(stmt, params, [](const Row& r) { return r.get_bool(0); });
}

// Empty means that the value was NULL. A MIN over no matching rows is the case that
// first_usage_date relies on.
Result<std::optional<std::int64_t>> query_row_optional_i64(Statement& stmt,
                                                           std::span<const SqlValue> params) {
  return first_row(stmt, params, [](const Row& r) { return r.get_opt_i64(0); });
}

Result<std::optional<std::string>> query_row_optional_text(Statement& stmt,
                                                           std::span<const SqlValue> params) {
  return first_row(stmt, params, [](const Row& r) { return r.get_opt_text(0); });
}

// ---- JSON forms --------------------------------------------------------------------------------

const models::RecordDesc<UsageSummary>& record_desc(models::Tag<UsageSummary>) {
  // Built on the first call and kept for the life of the program, so returning a reference is
  // valid; C++ makes this initialisation thread-safe. The quoted names are the JSON keys, so
  // changing one changes what readers of the output must look for.
  static const auto d =
      models::record<UsageSummary>("UsageSummary")
          .field("totalRequests", &UsageSummary::total_requests)
          .field("totalCost", &UsageSummary::total_cost)
          .field("totalInputTokens", &UsageSummary::total_input_tokens)
          .field("totalOutputTokens", &UsageSummary::total_output_tokens)
          .field("totalCacheCreationTokens", &UsageSummary::total_cache_creation_tokens)
          .field("totalCacheReadTokens", &UsageSummary::total_cache_read_tokens)
          .field("successRate", &UsageSummary::success_rate)
          .field("realTotalTokens", &UsageSummary::real_total_tokens)
          .field("cacheHitRate", &UsageSummary::cache_hit_rate);
  return d;
}

const models::RecordDesc<AppUsageSummary>& record_desc(models::Tag<AppUsageSummary>) {
  // The summary is nested under its own key, written through the UsageSummary description above.
  static const auto d = models::record<AppUsageSummary>("AppUsageSummary")
                            .field("appType", &AppUsageSummary::app_type)
                            .field("summary", &AppUsageSummary::summary);
  return d;
}

const models::RecordDesc<UsageTrendPoint>& record_desc(models::Tag<UsageTrendPoint>) {
  // The record is named "DailyStats", the other name this code uses for the same type. Hourly and
  // daily points share this form and differ only in how far apart their dates are.
  static const auto d =
      models::record<UsageTrendPoint>("DailyStats")
          .field("date", &UsageTrendPoint::date)
          .field("requestCount", &UsageTrendPoint::request_count)
          .field("totalCost", &UsageTrendPoint::total_cost)
          .field("totalTokens", &UsageTrendPoint::total_tokens)
          .field("totalInputTokens", &UsageTrendPoint::total_input_tokens)
          .field("totalOutputTokens", &UsageTrendPoint::total_output_tokens)
          .field("totalCacheCreationTokens", &UsageTrendPoint::total_cache_creation_tokens)
          .field("totalCacheReadTokens", &UsageTrendPoint::total_cache_read_tokens);
  return d;
}

const models::RecordDesc<ProviderStats>& record_desc(models::Tag<ProviderStats>) {
  // The measured speed fields and the "est" fields stay separate, because the first are timed from
  // the first token and the second over the whole latency. The token and millisecond sums are
  // passed on undivided, so a reader can combine providers correctly. Both medians are marked
  // WriteAlways, so a missing one still appears as a key.
  static const auto d =
      models::record<ProviderStats>("ProviderStats")
          .field("providerId", &ProviderStats::provider_id)
          .field("appType", &ProviderStats::app_type)
          .field("providerName", &ProviderStats::provider_name)
          .field("requestCount", &ProviderStats::request_count)
          .field("totalTokens", &ProviderStats::total_tokens)
          .field("totalCost", &ProviderStats::total_cost)
          .field("successRate", &ProviderStats::success_rate)
          .field("avgLatencyMs", &ProviderStats::avg_latency_ms)
          .field("cacheReadTokens", &ProviderStats::cache_read_tokens)
          .field("cacheableInputTokens", &ProviderStats::cacheable_input_tokens)
          .field("speedOutputTokens", &ProviderStats::speed_output_tokens)
          .field("speedGenerationMs", &ProviderStats::speed_generation_ms)
          .field("estSpeedOutputTokens", &ProviderStats::est_speed_output_tokens)
          .field("estSpeedDurationMs", &ProviderStats::est_speed_duration_ms)
          .field("firstTokenMedianMs", &ProviderStats::first_token_median_ms, models::WriteAlways{})
          .field("estFirstTokenMedianMs", &ProviderStats::est_first_token_median_ms,
                 models::WriteAlways{});
  return d;
}

const models::RecordDesc<ModelStats>& record_desc(models::Tag<ModelStats>) {
  // Carries an average cost per request where the provider form has an average latency; the model
  // query does not select latency.
  static const auto d =
      models::record<ModelStats>("ModelStats")
          .field("model", &ModelStats::model)
          .field("requestCount", &ModelStats::request_count)
          .field("totalTokens", &ModelStats::total_tokens)
          .field("totalCost", &ModelStats::total_cost)
          .field("avgCostPerRequest", &ModelStats::avg_cost_per_request)
          .field("successRate", &ModelStats::success_rate)
          .field("cacheReadTokens", &ModelStats::cache_read_tokens)
          .field("cacheableInputTokens", &ModelStats::cacheable_input_tokens)
          .field("speedOutputTokens", &ModelStats::speed_output_tokens)
          .field("speedGenerationMs", &ModelStats::speed_generation_ms)
          .field("estSpeedOutputTokens", &ModelStats::est_speed_output_tokens)
          .field("estSpeedDurationMs", &ModelStats::est_speed_duration_ms)
          .field("firstTokenMedianMs", &ModelStats::first_token_median_ms, models::WriteAlways{})
          .field("estFirstTokenMedianMs", &ModelStats::est_first_token_median_ms,
                 models::WriteAlways{});
  return d;
}

const models::RecordDesc<RequestLogDetail>& record_desc(models::Tag<RequestLogDetail>) {
  // input_token_semantics is used for the cost calculation but is not listed, so it does not
  // appear in the JSON. The cost fields are the texts that recompute_request_costs may just have
  // filled in.
  static const auto d =
      models::record<RequestLogDetail>("RequestLogDetail")
          .field("requestId", &RequestLogDetail::request_id)
          .field("providerId", &RequestLogDetail::provider_id)
          .field("providerName", &RequestLogDetail::provider_name)
          .field("appType", &RequestLogDetail::app_type)
          .field("model", &RequestLogDetail::model)
          .field("requestModel", &RequestLogDetail::request_model)
          .field("costMultiplier", &RequestLogDetail::cost_multiplier)
          .field("inputTokens", &RequestLogDetail::input_tokens)
          .field("outputTokens", &RequestLogDetail::output_tokens)
          .field("cacheReadTokens", &RequestLogDetail::cache_read_tokens)
          .field("cacheCreationTokens", &RequestLogDetail::cache_creation_tokens)
          .field("freshInputTokens", &RequestLogDetail::fresh_input_tokens)
          .field("inputCostUsd", &RequestLogDetail::input_cost_usd)
          .field("outputCostUsd", &RequestLogDetail::output_cost_usd)
          .field("cacheReadCostUsd", &RequestLogDetail::cache_read_cost_usd)
          .field("cacheCreationCostUsd", &RequestLogDetail::cache_creation_cost_usd)
          .field("totalCostUsd", &RequestLogDetail::total_cost_usd)
          .field("isStreaming", &RequestLogDetail::is_streaming)
          .field("latencyMs", &RequestLogDetail::latency_ms)
          .field("firstTokenMs", &RequestLogDetail::first_token_ms, models::WriteAlways{})
          .field("durationMs", &RequestLogDetail::duration_ms, models::WriteAlways{})
          .field("statusCode", &RequestLogDetail::status_code)
          .field("errorMessage", &RequestLogDetail::error_message, models::WriteAlways{})
          .field("createdAt", &RequestLogDetail::created_at)
          .field("dataSource", &RequestLogDetail::data_source)
          .field("pricingModel", &RequestLogDetail::pricing_model);
  return d;
}

const models::RecordDesc<PaginatedLogs>& record_desc(models::Tag<PaginatedLogs>) {
  // page and pageSize repeat the request, while total counts all matching rows and not the length
  // of data.
  static const auto d = models::record<PaginatedLogs>("PaginatedLogs")
                            .field("data", &PaginatedLogs::data)
                            .field("total", &PaginatedLogs::total)
                            .field("page", &PaginatedLogs::page)
                            .field("pageSize", &PaginatedLogs::page_size);
  return d;
}

}  // namespace tallowby::database

// Instantiates the record code for the seven types described above, in the one place here that
// includes record_impl.hpp. The lines stand outside the namespace and so need full names; a new
// record type needs its own line.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::UsageSummary);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::AppUsageSummary);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::UsageTrendPoint);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::ProviderStats);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::ModelStats);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::RequestLogDetail);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::PaginatedLogs);
