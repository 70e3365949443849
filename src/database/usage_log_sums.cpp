/*
 * Sums the visible request-log rows of a time range and counts their first-token times, reading
 * precomputed buckets where a whole bucket fits and log rows at the edges. plan_range splits the
 * range, bucket_bounds turns its whole-bucket part into conditions, and filter_where adds the same
 * usage filters to either source, so that the two parts can be added together. The sums are merged
 * in memory per segment or per app, whereas the statistics source is returned as SQL with its
 * parameters for the caller to run. First-token counts go through the plan twice, first with days
 * and then with quarter hours for the leftover parts. The local-day helper yields ascending cut
 * times of the kind the segmented sums take.
 */
#include "database/usage_log_sums.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "database/request_log_queries.hpp"
#include "database/usage_aggregates.hpp"
#include "database/usage_queries.hpp"

namespace tallowby::database {
namespace {

// Half of the 64-bit range leaves room for the sums in plan_range: with a bound at the int64
// maximum, end + 1 would overflow, which is undefined behaviour for signed integers.
constexpr std::int64_t kFarPast = std::numeric_limits<std::int64_t>::min() / 2;
constexpr std::int64_t kFarFuture = std::numeric_limits<std::int64_t>::max() / 2;

// Both ends belong to the range, so neighbouring ranges have to differ by one second: 1000 to 1799
// is followed by a bucket starting at 1800. Sharing an end would count the rows of that second
// twice.
struct Range {
  std::int64_t from;  // inclusive
  std::int64_t to;    // inclusive
};

// The filter conditions with their parameters, for the bucket alias "b" or the log alias "l".
Result<std::pair<std::string, std::vector<SqlValue>>> filter_where(
    Connection& conn, const UsageFilters& filters, PricingSlot& slot, std::string_view alias,
    SqlFilter base, std::optional<std::int64_t> status_code) {
  // The filters are added after the conditions already in `base`, so the range parameters stay in
  // front. The raw sums depend on this when they overwrite params[0] and params[1].
  TRY_VOID(usage_query_sql(conn, filters, slot, alias, "p", base));
  if (status_code) {
    base.push_i64(fmt::format("{}.status_code = ?", alias), *status_code);
  }
  // The resulting clause can be empty when neither a bound nor a filter applies, which is why
  // queries on the derived tables that append a condition choose between WHERE and AND. Log-row
  // queries always push two range conditions first and can append AND directly.
  return usage_filter_and(std::move(base));
}

}  // namespace

// Reads seven consecutive columns starting at `first`, in the order that kBucketSums and
// raw_sums_sql both select them. A column added or moved in one place must change in all three,
// since nothing but the position ties a value to its field. Callers pass 1 when a time or app
// column leads the row.
Result<LogSums> read_log_sums(const Row& row, int first) {
  LogSums s;
  s.request_count = TRY(row.get_i64(first));
  s.total_cost = TRY(row.get_f64(first + 1));
  s.input_tokens = TRY(row.get_i64(first + 2));
  s.output_tokens = TRY(row.get_i64(first + 3));
  s.cache_creation_tokens = TRY(row.get_i64(first + 4));
  s.cache_read_tokens = TRY(row.get_i64(first + 5));
  s.success_count = TRY(row.get_i64(first + 6));
  return s;
}

void LogSums::add(const LogSums& o) {
  request_count += o.request_count;
  total_cost += o.total_cost;
  input_tokens += o.input_tokens;
  output_tokens += o.output_tokens;
  cache_creation_tokens += o.cache_creation_tokens;
  cache_read_tokens += o.cache_read_tokens;
  success_count += o.success_count;
}

namespace {

// How a range is read: whole buckets between the bounds (when `buckets`), and the rows of the
// partial buckets at its edges.
struct RangePlan {
  // False also when a bound was given but lies beyond kFarPast or kFarFuture. The matching bucket
  // field below is then a meaningless 0, and no partial range is made on that side.
  bool has_start = false;
  bool has_end = false;
  std::int64_t first_bucket = 0;
  std::int64_t last_bucket = 0;
  // False when no whole bucket lies between the bounds; the bucket fields must not be used then.
  bool buckets = true;
  // At most two ranges come from plan_range, but visible_log_sums appends further ones for buckets
  // that a cut divides.
  std::vector<Range> raw;
};

// Rounds the start up and the end down to whole buckets of `width` seconds. For 1000 to 5000 with
// a width of 900, the whole buckets start at 1800, 2700 and 3600, and the rows of 1000 to 1799 and
// of 4500 to 5000 are left to read raw. The bounds must already be in order; callers deal with a
// reversed range themselves.
RangePlan plan_range(std::optional<std::int64_t> q_start, std::optional<std::int64_t> q_end,
                     std::int64_t width = kUsageBucketSecs) {
  RangePlan plan;
  // Bounds this far out leave no room for bucket arithmetic; they stand for no bound (the
  // bucket condition still keeps to them).
  plan.has_start = q_start && *q_start > kFarPast;
  plan.has_end = q_end && *q_end < kFarFuture;
  const std::int64_t start = plan.has_start ? *q_start : 0;
  const std::int64_t end = plan.has_end ? *q_end : 0;
  // Whole buckets: first_bucket <= bucket_start <= last_bucket.
  plan.first_bucket = plan.has_start ? usage_bucket_start(start + width - 1, width) : 0;
  // Using end + 1 keeps a bucket whose last second is the end itself: for end 1799, the bucket
  // holding 1800 starts at 1800, and one width less gives 900, the bucket covering 900 to 1799.
  plan.last_bucket = plan.has_end ? usage_bucket_start(end + 1, width) - width : 0;
  // The range may still touch two buckets without filling either. For 1000 to 2000 the first
  // bucket would be 1800 and the last 900, so the range is read as one piece; going on to the edge
  // checks below would give overlapping pieces.
  if (plan.has_start && plan.has_end && plan.first_bucket > plan.last_bucket) {
    plan.buckets = false;
    plan.raw.push_back({start, end});
    return plan;
  }
  if (plan.has_start && start < plan.first_bucket) {
    plan.raw.push_back({start, plan.first_bucket - 1});
  }
  // The tail starts right after the last whole bucket and is left out when the end falls on a
  // bucket's last second, where it would be empty.
  if (plan.has_end && plan.last_bucket + width <= end) {
    plan.raw.push_back({plan.last_bucket + width, end});
  }
  return plan;
}

// The bucket conditions of the plan (made with the same width).
SqlFilter bucket_bounds(const RangePlan& plan, std::optional<std::int64_t> q_start,
                        std::optional<std::int64_t> q_end, std::int64_t width = kUsageBucketSecs) {
  // A bound too far out for plan_range is still applied here as given, not as the plan's
  // placeholder 0. The subtraction for a far end cannot overflow, because that end is at least
  // kFarFuture.
  SqlFilter base;
  if (q_start) {
    base.push_i64("b.bucket_start >= ?", plan.has_start ? plan.first_bucket : *q_start);
  }
  if (q_end) {
    base.push_i64("b.bucket_start <= ?", plan.has_end ? plan.last_bucket : *q_end - width);
  }
  return base;
}

// The COALESCE calls matter when the statement has no GROUP BY: SQLite then returns one row even
// if nothing matched, with NULL for each SUM. The column order is the one read_log_sums expects.
constexpr std::string_view kBucketSums =
    "COALESCE(SUM(b.request_count), 0), COALESCE(SUM(b.total_cost), 0.0), "
    "COALESCE(SUM(b.input_tokens), 0), COALESCE(SUM(b.output_tokens), 0), "
    "COALESCE(SUM(b.cache_creation_tokens), 0), COALESCE(SUM(b.cache_read_tokens), 0), "
    "COALESCE(SUM(CASE WHEN b.status_code >= 200 AND b.status_code < 300 THEN "
    "b.request_count ELSE 0 END), 0)";

// The log-row sums after `lead` (the first selected columns), grouped by `group`, for the raw
// ranges bound as the statement's first two parameters.
std::string raw_sums_sql(std::string_view lead, std::string_view join, std::string_view where,
                         std::string_view group) {
  // `where` must not be empty, because the visibility condition is joined to it with AND; the
  // range conditions ensure that. The visibility condition leaves out hidden session rows, which
  // the buckets do not count either, so that edges and whole buckets agree.
  return fmt::format(
      "SELECT {lead}, COUNT(*), COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0.0), "
      "COALESCE(SUM({in}), 0), COALESCE(SUM(l.output_tokens), 0), "
      "COALESCE(SUM(l.cache_creation_tokens), 0), COALESCE(SUM(l.cache_read_tokens), 0), "
      "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), "
      "0) FROM proxy_request_logs l {join} {where} AND {visible} GROUP BY {group}",
      fmt::arg("lead", lead), fmt::arg("in", input_tokens_sql_expr("l")), fmt::arg("join", join),
      fmt::arg("where", where), fmt::arg("visible", visible_log_condition("l")),
      fmt::arg("group", group));
}

}  // namespace

Result<std::vector<LogSums>> visible_log_sums(Connection& conn, const UsageFilters& filters,
                                              PricingSlot& slot, const LogSumsQuery& q) {
  // N cuts give N + 1 segments, and segment_of needs the cuts in ascending order. upper_bound puts
  // a time equal to a cut into the later segment: with the single cut 1800, second 1799 belongs to
  // segment 0 and second 1800 to segment 1.
  std::vector<LogSums> out(q.cuts.size() + 1);
  auto segment_of = [&](std::int64_t t) {
    return static_cast<std::size_t>(std::upper_bound(q.cuts.begin(), q.cuts.end(), t) -
                                    q.cuts.begin());
  };
  if (q.start && q.end && *q.start > *q.end) {
    // A reversed range still yields the full number of segments, all zero, so the caller can index
    // them as usual.
    return out;
  }
  RangePlan plan = plan_range(q.start, q.end);
  // A reference, not a copy: the bucket pass below may add ranges to it, so the raw pass has to
  // come afterwards.
  std::vector<Range>& raw = plan.raw;
  if (plan.buckets) {
    auto [where, params] = TRY(
        filter_where(conn, filters, slot, "b", bucket_bounds(plan, q.start, q.end), q.status_code));
    // Without cuts one total row is enough. With cuts, bucket_start leads each row and the sums
    // begin at column 1.
    const bool split = !q.cuts.empty();
    const std::string sql =
        fmt::format("SELECT {}{} FROM {} b {} {}{}", split ? "b.bucket_start, " : "", kBucketSums,
                    kUsageBucketTable, providers_join_clause(filters, "b", "p"), where,
                    split ? " GROUP BY b.bucket_start" : "");
    auto stmt = TRY(conn.prepare_cached(sql));
    TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
    TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
      if (!split) {
        out.front().add(TRY(read_log_sums(row, 0)));
        return {};
      }
      const std::int64_t b = TRY(row.get_i64(0));
      const std::size_t seg = segment_of(b);
      // Comparing the segments of the bucket's first and last second finds a cut between them.
      // With a cut at 2000, the bucket 1800 to 2699 spans segments 0 and 1, so its sums are
      // skipped and its rows read instead. Grouping by bucket_start makes this happen once per
      // bucket; several rows for one bucket would queue it repeatedly and count it more than once.
      if (seg != segment_of(b + kUsageBucketSecs - 1)) {
        // A cut inside the bucket (an offset that is not whole quarter hours): read its rows.
        raw.push_back({b, b + kUsageBucketSecs - 1});
        return {};
      }
      out[seg].add(TRY(read_log_sums(row, 1)));
      return {};
    }));
  }

  if (raw.empty()) {
    return out;
  }
  SqlFilter base;
  // The first two parameters are the range, set per raw range below.
  base.push_i64("l.created_at >= ?", 0);
  base.push_i64("l.created_at <= ?", 0);
  auto [where, params] =
      TRY(filter_where(conn, filters, slot, "l", std::move(base), q.status_code));
  // Grouped by the second, since a raw range can contain a cut and its rows must then go to
  // different segments.
  const std::string sql =
      raw_sums_sql("l.created_at", providers_join_clause(filters, "l", "p"), where, "l.created_at");
  for (const Range& r : raw) {
    params[0] = SqlValue(r.from);
    params[1] = SqlValue(r.to);
    auto stmt = TRY(conn.prepare_cached(sql));
    TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
    TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
      out[segment_of(TRY(row.get_i64(0)))].add(TRY(read_log_sums(row, 1)));
      return {};
    }));
  }
  return out;
}

// Adds the bucket and edge sums under the same app key, so an app found in both parts gets one
// total. Both queries group by usage_app_group_expr, applied to their own app_type column; the
// expressions have to match or the parts of one app would land under different keys.
Result<std::map<std::string, LogSums>> visible_log_sums_by_app(Connection& conn,
                                                               const UsageFilters& filters,
                                                               PricingSlot& slot,
                                                               std::optional<std::int64_t> start,
                                                               std::optional<std::int64_t> end) {
  std::map<std::string, LogSums> out;
  if (start && end && *start > *end) {
    return out;
  }
  const RangePlan plan = plan_range(start, end);
  if (plan.buckets) {
    auto [where, params] =
        TRY(filter_where(conn, filters, slot, "b", bucket_bounds(plan, start, end), std::nullopt));
    const std::string app = usage_app_group_expr("b.app_type");
    const std::string sql =
        fmt::format("SELECT {0}, {1} FROM {2} b {3} {4} GROUP BY {0}", app, kBucketSums,
                    kUsageBucketTable, providers_join_clause(filters, "b", "p"), where);
    auto stmt = TRY(conn.prepare_cached(sql));
    TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
    TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
      out[TRY(row.get_text(0))].add(TRY(read_log_sums(row, 1)));
      return {};
    }));
  }
  if (plan.raw.empty()) {
    return out;
  }
  SqlFilter base;
  base.push_i64("l.created_at >= ?", 0);
  base.push_i64("l.created_at <= ?", 0);
  auto [where, params] = TRY(filter_where(conn, filters, slot, "l", std::move(base), std::nullopt));
  const std::string app = usage_app_group_expr("l.app_type");
  const std::string sql = raw_sums_sql(app, providers_join_clause(filters, "l", "p"), where, app);
  for (const Range& r : plan.raw) {
    params[0] = SqlValue(r.from);
    params[1] = SqlValue(r.to);
    auto stmt = TRY(conn.prepare_cached(sql));
    TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
    TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
      out[TRY(row.get_text(0))].add(TRY(read_log_sums(row, 1)));
      return {};
    }));
  }
  return out;
}

namespace {

// Joins provider id and app type into one map key. The separator keeps pairs apart that plain
// joining would merge, such as "ab" with "c" and "a" with "bc".
constexpr std::string_view kStatsSeparator = "\x1f";

// Gives two columns for a provider group and one for a model group, which readers of the rows must
// allow for when they index later columns. `bucket_alias` is true for the derived tables, which
// store the model in a column; for log rows it is worked out by pricing_model_expr.
std::string stats_group_columns(StatsGroup group, std::string_view alias, bool bucket_alias) {
  if (group == StatsGroup::Provider) {
    return fmt::format("{0}.provider_id, {0}.app_type", alias);
  }
  return bucket_alias ? fmt::format("{}.model", alias) : pricing_model_expr(alias);
}

}  // namespace

// Builds a SELECT without running it: one part for the whole buckets and one per edge range,
// joined by UNION ALL. A group can therefore appear up to three times, and the caller has to sum
// the rows per group again.
Result<StatsSource> visible_log_stats_source(Connection& conn, const UsageFilters& filters,
                                             PricingSlot& slot, std::optional<std::int64_t> start,
                                             std::optional<std::int64_t> end, StatsGroup group) {
  StatsSource out;
  std::vector<std::string> parts;
  // A reversed range becomes a plan with neither buckets nor raw ranges. This is the one case that
  // leaves `parts` empty below.
  const RangePlan plan =
      start && end && *start > *end ? RangePlan{.buckets = false} : plan_range(start, end);
  if (plan.buckets) {
    auto [where, params] =
        TRY(filter_where(conn, filters, slot, "b", bucket_bounds(plan, start, end), std::nullopt));
    const std::string cols = stats_group_columns(group, "b", true);
    parts.push_back(fmt::format(
        "SELECT {cols}, SUM(b.request_count), SUM(b.input_tokens + b.output_tokens + "
        "b.cache_creation_tokens + b.cache_read_tokens), SUM(b.total_cost), SUM(CASE WHEN "
        "b.status_code >= 200 AND b.status_code < 300 THEN b.request_count ELSE 0 END), "
        "SUM(b.latency_sum), SUM(b.speed_output), SUM(b.speed_gen_ms), SUM(b.est_output), "
        "SUM(b.est_ms), SUM(b.cache_read_tokens), SUM(b.input_tokens + b.cache_creation_tokens + "
        "b.cache_read_tokens) FROM {table} b {join} {where}{and} b.request_count > 0 GROUP BY "
        "{cols}",
        fmt::arg("cols", cols), fmt::arg("table", kUsageBucketTable),
        fmt::arg("join", providers_join_clause(filters, "b", "p")), fmt::arg("where", where),
        fmt::arg("and", where.empty() ? "WHERE" : " AND")));
    // The placeholders are positional, so the parameters must be appended in the same order as the
    // parts: buckets first, then the edge ranges.
    out.params.insert(out.params.end(), params.begin(), params.end());
  }
  for (const Range& r : plan.raw) {
    SqlFilter base;
    base.push_i64("l.created_at >= ?", r.from);
    base.push_i64("l.created_at <= ?", r.to);
    auto [where, params] =
        TRY(filter_where(conn, filters, slot, "l", std::move(base), std::nullopt));
    const std::string cols = stats_group_columns(group, "l", false);
    // These columns must line up with the bucket part and with the named list below, since UNION
    // ALL matches by position. Proxy speed rows count the time after the first token, so a latency
    // of 1000 with a first token at 200 adds 800 to speed_gen_ms; session speed rows add their
    // whole latency to est_ms.
    parts.push_back(fmt::format(
        "SELECT {cols}, COUNT(*), COALESCE(SUM({tt}), 0), COALESCE(SUM(CAST(l.total_cost_usd AS "
        "REAL)), 0), COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 "
        "ELSE 0 END), 0), COALESCE(SUM(l.latency_ms), 0), COALESCE(SUM(CASE WHEN {ps} THEN "
        "l.output_tokens ELSE 0 END), 0), COALESCE(SUM(CASE WHEN {ps} THEN l.latency_ms - "
        "l.first_token_ms ELSE 0 END), 0), COALESCE(SUM(CASE WHEN {ss} THEN l.output_tokens ELSE "
        "0 END), 0), COALESCE(SUM(CASE WHEN {ss} THEN l.latency_ms ELSE 0 END), 0), "
        "COALESCE(SUM(l.cache_read_tokens), 0), COALESCE(SUM(({in}) + l.cache_creation_tokens + "
        "l.cache_read_tokens), 0) FROM proxy_request_logs l {join} {where} AND {visible} GROUP BY "
        "{cols}",
        fmt::arg("cols", cols), fmt::arg("tt", total_tokens_sql_expr("l")),
        fmt::arg("ps", proxy_speed_condition("l")), fmt::arg("ss", session_speed_condition("l")),
        fmt::arg("in", input_tokens_sql_expr("l")),
        fmt::arg("join", providers_join_clause(filters, "l", "p")), fmt::arg("where", where),
        fmt::arg("visible", visible_log_condition("l"))));
    out.params.insert(out.params.end(), params.begin(), params.end());
  }
  if (parts.empty()) {
    parts.push_back(fmt::format("SELECT {}, 0, 0, 0.0, 0, 0, 0, 0, 0, 0, 0, 0 WHERE 0",
                                group == StatsGroup::Provider ? "'', ''" : "''"));
  }
  // Named columns for the caller's sums.
  out.select = fmt::format(
      "SELECT * FROM (SELECT NULL AS {names_null}, NULL AS request_count, NULL AS total_tokens, "
      "NULL AS total_cost, NULL AS success_count, NULL AS latency_sum, NULL AS speed_output, NULL "
      "AS speed_gen_ms, NULL AS est_output, NULL AS est_ms, NULL AS cache_read, NULL AS cacheable "
      "WHERE 0 UNION ALL {parts})",
      fmt::arg("names_null",
               group == StatsGroup::Provider ? "provider_id, NULL AS app_type" : "model"),
      fmt::arg("parts", fmt::join(parts, " UNION ALL ")));
  return out;
}

// Collects (time, rows) pairs per group, separately for proxy and imported rows. For seconds 80000
// to 200000, the day starting at 86400 comes from its tally, the quarter hours within the two
// remaining parts from their counts, and just 80000 to 80099 and 199800 to 200000 from log rows. A
// list is unordered and may hold the same time more than once, because the edge parts are appended
// without merging.
Result<FirstTokenCounts> visible_first_token_counts(Connection& conn, const UsageFilters& filters,
                                                    PricingSlot& slot,
                                                    std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end,
                                                    StatsGroup group) {
  FirstTokenCounts out;
  if (start && end && *start > *end) {
    return out;
  }
  const int keys = group == StatsGroup::Provider ? 2 : 1;
  // Rows come grouped by key: the last key's lists are reused while it repeats.
  std::string last_a, last_b;
  // Pointers into the result maps, kept across rows and statements and also used as keys of
  // `summed`. They require maps whose values stay in place while other keys are added, and nothing
  // may be erased before the reading is over.
  FirstTokenCounts::Counts* last_proxy = nullptr;
  FirstTokenCounts::Counts* last_imported = nullptr;
  auto lists_of = [&](const Row& row) -> Status {
    if (row.type(0) != StorageClass::Text || (keys == 2 && row.type(1) != StorageClass::Text)) {
      return fail(AppError::database("first-token counts: a group key is not text"));
    }
    const std::string_view a = row.text(0);
    const std::string_view b = keys == 2 ? row.text(1) : std::string_view();
    // The cached key is compared by value, so rows in another order still reach the right lists
    // and merely cost more lookups.
    if (last_proxy == nullptr || a != last_a || b != last_b) {
      last_a.assign(a);
      last_b.assign(b);
      std::string key = last_a;
      if (keys == 2) {
        key += kStatsSeparator;
        key += last_b;
      }
      last_proxy = &out.proxy[key];
      last_imported = &out.imported[key];
    }
    return {};
  };
  // Expects the key columns followed by time, proxy flag and row count. The day queries place the
  // flag before their own columns, so they need separate readers.
  auto take = [&](const Row& row) -> Status {
    TRY_VOID(lists_of(row));
    const std::int64_t ms = TRY(row.get_i64(keys));
    const bool is_proxy = TRY(row.get_i64(keys + 1)) != 0;
    const std::int64_t n = TRY(row.get_i64(keys + 2));
    (is_proxy ? last_proxy : last_imported)
        ->emplace_back(ms > 0 ? static_cast<std::uint64_t>(ms) : 0, n);
    return {};
  };

  // Whole UTC days from their tallies; the same time occurs on many days, so the days' rows are
  // summed per time before they join the lists.
  const RangePlan days = plan_range(start, end, kUsageDaySecs);
  if (days.buckets) {
    // A time of 300 ms with 4 rows on one day and 6 on the next becomes the single entry (300,
    // 10). The pending additions go into the same sums.
    std::map<FirstTokenCounts::Counts*, std::unordered_map<std::uint64_t, std::int64_t>> summed;
    auto [where, params] = TRY(filter_where(
        conn, filters, slot, "b", bucket_bounds(days, start, end, kUsageDaySecs), std::nullopt));
    // The group's columns, whether a row is a proxy row, then `columns` of the rows of `table`
    // in the range that `counted` keeps.
    auto select_days = [&](std::string_view columns, std::string_view table,
                           std::string_view counted) -> Result<CachedStatement> {
      auto stmt = TRY(conn.prepare_cached(fmt::format(
          "SELECT {group}, b.is_proxy, {cols} FROM {table} b {join} {where}{and} {counted}",
          fmt::arg("group", stats_group_columns(group, "b", true)), fmt::arg("cols", columns),
          fmt::arg("table", table), fmt::arg("join", providers_join_clause(filters, "b", "p")),
          fmt::arg("where", where), fmt::arg("and", where.empty() ? "WHERE" : " AND"),
          fmt::arg("counted", counted))));
      TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
      return stmt;
    };
    auto stmt = TRY(select_days("b.counts", kUsageFirstTokenDayTable, "length(b.counts) > 0"));
    TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
      TRY_VOID(lists_of(row));
      const bool is_proxy = TRY(row.get_i64(keys)) != 0;
      const SqlValue::Blob blob = TRY(row.get_blob(keys + 1));
      auto& into = summed[is_proxy ? last_proxy : last_imported];
      FirstTokenTallyReader reader(
          std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
      std::uint64_t ms = 0;
      std::int64_t n = 0;
      while (reader.next(ms, n)) {
        into[ms] += n;
      }
      // next() returns false both at the end and on a damaged blob, so this check must follow the
      // loop. What was summed up to the damage is discarded with the error.
      if (reader.bad()) {
        return fail(AppError::database("first-token counts: a day's tally is damaged"));
      }
      return {};
    }));
    // The days' additions not yet folded into their tallies.
    auto pending =
        TRY(select_days("b.first_token_ms, b.n", kUsageFirstTokenDayPendingTable, "b.n <> 0"));
    TRY_VOID(pending->for_each([&](const Row& row) -> Status {
      TRY_VOID(lists_of(row));
      const bool is_proxy = TRY(row.get_i64(keys)) != 0;
      const std::int64_t ms = TRY(row.get_i64(keys + 1));
      summed[is_proxy ? last_proxy : last_imported][ms > 0 ? static_cast<std::uint64_t>(ms) : 0] +=
          TRY(row.get_i64(keys + 2));
      return {};
    }));
    for (auto& [list, tally] : summed) {
      list->reserve(list->size() + tally.size());
      for (const auto& [ms, n] : tally) {
        if (n != 0) {  // additions that cancel out, as a fold leaves them out
          list->emplace_back(ms, n);
        }
      }
    }
  }
  // The parts of days at the range's edges: whole quarter hours from their counts, the rest from
  // the rows themselves.
  for (const Range& part : days.raw) {
    // Both bounds of a part are given, so this second plan cannot reach past the partial day. A
    // range within one day arrives here as a single part and uses no day tally.
    const RangePlan plan = plan_range(part.from, part.to);
    if (plan.buckets) {
      auto [where, params] = TRY(filter_where(
          conn, filters, slot, "b", bucket_bounds(plan, part.from, part.to), std::nullopt));
      const std::string sql = fmt::format(
          "SELECT {cols}, b.first_token_ms, b.is_proxy, b.n FROM {table} b {join} {where}{and} "
          "b.n > 0",
          fmt::arg("cols", stats_group_columns(group, "b", true)),
          fmt::arg("table", kUsageFirstTokenTable),
          fmt::arg("join", providers_join_clause(filters, "b", "p")), fmt::arg("where", where),
          fmt::arg("and", where.empty() ? "WHERE" : " AND"));
      auto stmt = TRY(conn.prepare_cached(sql));
      TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
      TRY_VOID(stmt->for_each(take));
    }
    for (const Range& r : plan.raw) {
      // Log rows need the conditions that the derived counts already meet: visible, successful and
      // with a first-token time. Each row supplies a count of 1, so `take` can read it like a
      // stored count.
      SqlFilter base;
      base.push_i64("l.created_at >= ?", r.from);
      base.push_i64("l.created_at <= ?", r.to);
      auto [where, params] =
          TRY(filter_where(conn, filters, slot, "l", std::move(base), std::nullopt));
      // The range picks the rows (the created_at index); the unary plus keeps the planner from
      // reading the status index instead, which spans the whole log.
      const std::string sql = fmt::format(
          "SELECT {cols}, l.first_token_ms, {ds} = 'proxy', 1 FROM proxy_request_logs l {join} "
          "{where} AND {visible} AND +l.first_token_ms IS NOT NULL AND +l.status_code >= 200 AND "
          "+l.status_code < 300",
          fmt::arg("cols", stats_group_columns(group, "l", false)),
          fmt::arg("ds", data_source_expr("l")),
          fmt::arg("join", providers_join_clause(filters, "l", "p")), fmt::arg("where", where),
          fmt::arg("visible", visible_log_condition("l")));
      auto stmt = TRY(conn.prepare_cached(sql));
      TRY_VOID(stmt->bind_all(std::span<const SqlValue>(params)));
      TRY_VOID(stmt->for_each(take));
    }
  }
  // Keys with only one kind of row got an empty list of the other kind.
  std::erase_if(out.proxy, [](const auto& kv) { return kv.second.empty(); });
  std::erase_if(out.imported, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

// Returns the local dates from `start` through `end` and the first second of each date after the
// first, so there is one date more than there are cuts. If `start` is not before `end`, the result
// is the date of `start` alone.
Result<LocalDaySegments> local_day_segments(std::int64_t start, std::int64_t end) {
  auto date_of = [](std::int64_t t) -> Result<std::string> {
    const std::tm tm = TRY(local_tm(t));
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  };
  LocalDaySegments out;
  std::string current = TRY(date_of(start));
  out.dates.push_back(current);
  // Offsets change by whole quarter hours at most once per step, so probing every quarter hour
  // and bisecting where the date differs finds every change.
  std::int64_t t = start;
  while (t < end) {
    // The last probe is clamped to `end` itself, so a date that begins exactly at `end` still gets
    // its cut.
    const std::int64_t next = end - t > kUsageBucketSecs ? t + kUsageBucketSecs : end;
    std::string next_date = TRY(date_of(next));
    if (next_date == current) {
      t = next;
      continue;
    }
    std::int64_t lo = t;
    std::int64_t hi = next;
    // Throughout the search `lo` has the current date and `hi` another one, so when they are one
    // second apart `hi` is the first second of the new date. With probes at 1000 and 1900 and
    // midnight at 1500, the first middle is 1450, which moves `lo`, and the search ends with 1499
    // and 1500.
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (TRY(date_of(mid)) == current) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    current = TRY(date_of(hi));
    out.cuts.push_back(hi);
    out.dates.push_back(current);
    // Continuing from the cut, not from the probe that revealed it, has the rest of that step
    // checked against the new date.
    t = hi;
  }
  return out;
}

}  // namespace tallowby::database
