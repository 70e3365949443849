// The usage statistics: summary, trends (hourly and daily, with roll-ups), provider and model
// statistics, the request-log page with its cached total, and the cost completion of rows that
// have tokens but no cost.

#include "database/usage_queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/record_impl.hpp"
#include "usage_fixture.hpp"

namespace tallowby::database {
namespace {

using testing_usage::LogRow;
using testing_usage::RollupRow;
using testing_usage::UsageDbTest;

// 2026-03-10T00:00:00Z
constexpr std::int64_t kDay0 = 1773100800;
// Ranges and row times in these tests are built from these two lengths in UTC seconds, so a
// calendar day equals kDaySecs only in zones without a clock change.
constexpr std::int64_t kHourSecs = 3600;
constexpr std::int64_t kDaySecs = 86400;

// Shared base of the query tests. Rows are built in memory with row(), changed field by field and
// then stored with add_log(), so a test names just the fields it depends on and leaves the rest at
// the LogRow defaults. Tests that set no time zone expect dates with offset +00:00.
class UsageQueriesTest : public UsageDbTest {
 protected:
  // Number of the next request id. GoogleTest builds a new fixture for each test, so ids restart
  // at q0 every time, and next_ - 1 is the id handed out last.
  int next_ = 0;
  // Takes an id at once but stores nothing. A row that is built and never added leaves a gap in
  // the numbering, which does no harm because tests look rows up by the id they hold.
  LogRow row(std::int64_t t) {
    LogRow r;
    r.request_id = "q" + std::to_string(next_++);
    r.created_at = t;
    return r;
  }
  // Reads one text value straight from the database, past the functions under test. The guard
  // holds the connection until the return. A failed query is reported without ending the test, and
  // like a missing value it yields "<null>", so the caller's comparison fails instead of an empty
  // optional being read.
  std::string text_of(std::string_view sql) {
    auto guard = db().lock_conn();
    auto v = (*guard)->query_opt_text(sql);
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : std::string("<null>");
  }
};

// With no rows both rates have a zero denominator. They must come out as 0, not as NaN, and the
// cost must still carry six decimals.
TEST_F(UsageQueriesTest, SummaryOfEmptyDatabaseIsZero) {
  auto s = get_usage_summary(db(), {}, {});
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->total_requests, 0);
  EXPECT_EQ(s->total_cost, "0.000000");
  EXPECT_EQ(s->success_rate, 0.0f);
  EXPECT_EQ(s->cache_hit_rate, 0.0);
  EXPECT_EQ(s->real_total_tokens, 0);
  // The whole text is compared, so key order counts too. Rates keep a decimal point (0.0), counts
  // have none, and the cost is a string so that no digits are lost in a JSON number.
  EXPECT_EQ(
      models::to_compact(*s),
      R"({"totalRequests":0,"totalCost":"0.000000","totalInputTokens":0,"totalOutputTokens":0,)"
      R"("totalCacheCreationTokens":0,"totalCacheReadTokens":0,"successRate":0.0,)"
      R"("realTotalTokens":0,"cacheHitRate":0.0})");
}

// The 32-bit success rate (2 ÷ 3 × 100 in 32-bit arithmetic) is written as the shortest
// decimal that reads back to it, not as the digits of its 64-bit widening (66.66667175292969).
TEST_F(UsageQueriesTest, SuccessRateIsWrittenAsTheShortestDecimalOfItsValue) {
  // 200 and 204 succeed and 500 does not, which gives the two thirds whose 32-bit value has no
  // short exact decimal.
  for (int status : {200, 204, 500}) {
    auto r = row(kDay0 + 10 * kHourSecs);
    r.status = status;
    add_log(r);
  }
  auto s = get_usage_summary(db(), {}, {});
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_THAT(models::to_compact(*s), ::testing::HasSubstr(R"("successRate":66.66667,)"));
}

// Log rows are counted by their second, but a roll-up holds a day's sum and cannot be split, so it
// counts only if the range covers its whole day. The cases move the range ends around midnight to
// show on which side a day falls.
TEST_F(UsageQueriesTest, SummaryAddsLogRowsAndWholeRollupDays) {
  auto a = row(kDay0 + 10 * kHourSecs);
  a.total_cost = "0.1";
  a.status = 200;
  a.input = 100;
  a.output = 50;
  add_log(a);
  auto b = row(kDay0 + 11 * kHourSecs);
  b.total_cost = "0.2";
  // 299 is the last status that counts as a success, and 300 below is the first that does not.
  b.status = 299;
  b.cache_read = 300;
  add_log(b);
  auto c = row(kDay0 + 12 * kHourSecs);
  c.status = 300;  // not a success
  c.app_type = "codex";
  c.input = 1000;
  c.cache_read = 400;  // codex counts cache reads inside the input: fresh input 600
  add_log(c);
  auto d = row(kDay0 + 13 * kHourSecs);
  d.status = 500;
  add_log(d);
  // Both roll-up days lie before the log rows' day, so each range below can pick one source or the
  // other. Over everything, 2 of 4 log rows and 4 of 6 roll-up requests succeed: 6 of 10, or 60
  // percent.
  add_rollup({.date = "2026-03-08", .requests = 4, .success = 4, .input = 10, .total_cost = "1.5"});
  add_rollup({.date = "2026-03-09", .requests = 2, .success = 0, .total_cost = "0.25"});

  struct Case {
    const char* name;
    UsageRange range;
    std::int64_t requests;
    const char* cost;
    float success;
  };
  // In the second case the start is 00:00:01 on 9 March, so that day is no longer whole and its
  // roll-up drops out. An end at 23:59:30 still keeps its day, while an end at 22:00 loses it and
  // leaves only the 4 requests of 8 March.
  const Case cases[] = {
      {"everything", {}, 10, "2.050000", 60.0f},
      {"log rows only (partial first day)", {kDay0 - kDaySecs + 1, kDay0 + kDaySecs}, 4, "0.300000", 50.0f},
      {"one whole day from midnight to 23:59:30", {kDay0 - kDaySecs, kDay0 - 30}, 2, "0.250000", 0.0f},
      {"22:00 leaves the end day out", {kDay0 - 2 * kDaySecs, kDay0 - 2 * kHourSecs}, 4, "1.500000", 100.0f},
      {"nothing in range", {kDay0 + 5 * kDaySecs, kDay0 + 6 * kDaySecs}, 0, "0.000000", 0.0f},
  };
  for (const auto& cs : cases) {
    auto s = get_usage_summary(db(), cs.range, {});
    ASSERT_TRUE(s.has_value()) << cs.name << ": " << s.error().display();
    EXPECT_EQ(s->total_requests, cs.requests) << cs.name;
    EXPECT_EQ(s->total_cost, cs.cost) << cs.name;
    EXPECT_FLOAT_EQ(s->success_rate, cs.success) << cs.name;
  }
  // Only the log rows fall in this day. Cache reads are 300 + 400 = 700 and fresh input is 100 +
  // (1000 - 400) = 700. Output adds 50 to the real total of 1450 but stays out of the hit rate,
  // which is 700 / 1400.
  auto s = get_usage_summary(db(), {kDay0, kDay0 + kDaySecs - 1}, {});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->total_input_tokens, 100 + 600);
  EXPECT_EQ(s->total_cache_read_tokens, 700);
  EXPECT_EQ(s->real_total_tokens, 700 + 50 + 700);
  EXPECT_DOUBLE_EQ(s->cache_hit_rate, 700.0 / 1400.0);
}

// Fresh input is zero here, so the denominator consists of the cache reads alone: 1000 / 1000
// gives exactly 1.
TEST_F(UsageQueriesTest, CacheHitRateOfOnlyCacheReads) {
  auto r = row(kDay0);
  r.cache_read = 1000;
  add_log(r);
  auto s = get_usage_summary(db(), {}, {});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->cache_hit_rate, 1.0);
  EXPECT_EQ(s->real_total_tokens, 1000);
}

TEST_F(UsageQueriesTest, DayRangeKeepsOnlyWholeLocalDays) {
  // POSIX zone strings count hours west of Greenwich as positive, hence the minus sign for a zone
  // east of it. The zone must be set before the first date conversion.
  use_time_zone("XST-8");                              // UTC+8, no daylight saving
  const std::int64_t local_midnight = kDay0 - 8 * kHourSecs;  // 2026-03-10 00:00 local
  struct Case {
    UsageRange range;
    std::optional<std::string> start, end;
    bool empty;
  };
  // A start at 10:00 on the 10th moves the first whole day to the 11th. With an end at 22:00 on
  // the same day, the last whole day is the 9th, before the start, and the empty flag marks that
  // reversed pair. Missing bounds stay missing and do not make the range empty.
  const Case cases[] = {
      {{local_midnight + 10 * kHourSecs, local_midnight + 3 * kDaySecs + 23 * kHourSecs + 59 * 60 + 59},
       "2026-03-11",
       "2026-03-13",
       false},
      {{local_midnight, local_midnight + 22 * kHourSecs}, "2026-03-10", "2026-03-09", true},
      {{local_midnight, local_midnight + 23 * kHourSecs + 59 * 60 + 30},
       "2026-03-10",
       "2026-03-10",
       false},
      {{std::nullopt, std::nullopt}, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = usage_day_range(c.range);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->start_date, c.start);
    EXPECT_EQ(r->end_date, c.end);
    EXPECT_EQ(r->empty, c.empty);
  }
  EXPECT_EQ(local_midnight_rfc3339("2026-03-10"), "2026-03-10T00:00:00+08:00");
  EXPECT_EQ(local_rfc3339(kDay0).value(), "2026-03-10T08:00:00+08:00");
}

// A trend point is dated at its day's first local instant, also on days whose clock change
// happens at midnight.
TEST_F(UsageQueriesTest, LocalMidnightAcrossClockChangesAtMidnight) {
  // Clocks jump from 00:00 to 01:00 on the second Sunday of March and fall back from 01:00 to
  // 00:00 on the first Sunday of November. One midnight is therefore missing and the other happens
  // twice.
  use_time_zone("XST3XDT,M3.2.0/0,M11.1.0/1");  // UTC-3; UTC-2 from 8 March to 1 November 2026
  // A day without a clock change, as the baseline for the two special days that follow.
  EXPECT_EQ(local_midnight_rfc3339("2026-03-07"), "2026-03-07T00:00:00-03:00");
  // 00:00 does not exist on 8 March: the day starts at 01:00 daylight time.
  EXPECT_EQ(local_midnight_rfc3339("2026-03-08"), "2026-03-08T01:00:00-02:00");
  // 00:00 occurs twice on 1 November: the earlier one.
  EXPECT_EQ(local_midnight_rfc3339("2026-11-01"), "2026-11-01T00:00:00-02:00");
}

// The database is empty, so every point seen here comes from the filling of gaps. A chart thus
// gets its full set of points even where nothing was used.
TEST_F(UsageQueriesTest, TrendShapeFollowsTheRange) {
  // The odd 17 seconds show that hourly buckets start at the beginning of the range and are not
  // aligned to the clock hour: the default range begins at 05:00:17 the day before.
  const std::int64_t now = kDay0 + 5 * kHourSecs + 17;
  struct Case {
    const char* name;
    UsageRange range;
    std::size_t points;
    const char* first_date;
  };
  // Up to 86400 seconds the points are hourly, and the count is rounded up: 90 minutes make 2
  // buckets. From 86401 seconds on there is one point per calendar day touched, dated at midnight
  // even if the range starts at noon, so 10 March 12:00 to 12 March 00:00:01 gives 3.
  const Case cases[] = {
      {"no range: last 24 hours", {}, 24, "2026-03-09T05:00:17+00:00"},
      {"start after end: one day before the end",
       {kDay0 + 2 * kDaySecs, kDay0 + kDaySecs},
       24,
       "2026-03-10T00:00:00+00:00"},
      {"exactly one day: hourly", {kDay0, kDay0 + kDaySecs}, 24, "2026-03-10T00:00:00+00:00"},
      {"one second more: daily", {kDay0, kDay0 + kDaySecs + 1}, 2, "2026-03-10T00:00:00+00:00"},
      {"crossing two midnights",
       {kDay0 + 12 * kHourSecs, kDay0 + 2 * kDaySecs + 1},
       3,
       "2026-03-10T00:00:00+00:00"},
      {"90 minutes: two hourly buckets", {kDay0, kDay0 + 90 * 60}, 2, "2026-03-10T00:00:00+00:00"},
      {"empty span: one bucket", {kDay0, kDay0}, 24, "2026-03-09T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // The current time is passed in, which keeps the default range the same on every run.
    auto t = get_usage_trends_at(db(), c.range, {}, now);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().display();
    EXPECT_EQ(t->size(), c.points) << c.name;
    ASSERT_FALSE(t->empty());
    EXPECT_EQ(t->front().date, c.first_date) << c.name;
    EXPECT_EQ(t->front().total_cost, "0.000000") << c.name;
  }
}

// A row's bucket is its distance from the start divided by 3600. The last second of the range
// needs care, because it would land one past the final bucket.
TEST_F(UsageQueriesTest, HourlyBucketsAreFilledAndTheEndFallsIntoTheLastBucket) {
  auto a = row(kDay0 + 10);
  a.total_cost = "0.5";
  a.input = 5;
  a.output = 7;
  add_log(a);
  auto b = row(kDay0 + 2 * kHourSecs + 1);
  b.total_cost = "0.25";
  add_log(b);
  // Its distance is 10800 seconds, and 10800 / 3600 = 3, while the buckets are 0 to 2. The row
  // must be put into bucket 2, where it joins b: 0.25 + 1 = 1.25. Dropping it would make the trend
  // disagree with a summary of the same range.
  auto c = row(kDay0 + 3 * kHourSecs);  // exactly at the end of three whole hours
  c.total_cost = "1";
  add_log(c);
  // Both ends are given, so the current time has no bearing on the expected points and 0 will do.
  auto t = get_usage_trends_at(db(), {kDay0, kDay0 + 3 * kHourSecs}, {}, 0);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].request_count, 1);
  EXPECT_EQ((*t)[0].total_cost, "0.500000");
  EXPECT_EQ((*t)[0].total_tokens, 12);
  EXPECT_EQ((*t)[1].request_count, 0);
  EXPECT_EQ((*t)[1].total_cost, "0.000000");
  EXPECT_EQ((*t)[1].date, "2026-03-10T01:00:00+00:00");
  EXPECT_EQ((*t)[2].request_count, 2);
  EXPECT_EQ((*t)[2].total_cost, "1.250000");
}

// Days are joined by date from two sources: 11 March has both, 12 March has only a roll-up and 10
// March ends up with neither. The sums for 11 March are 1 + 2 requests, 0.1 + 0.2 in cost and 3 +
// 4 output tokens.
TEST_F(UsageQueriesTest, DailyPointsMergeRollupsAndLogRows) {
  auto a = row(kDay0 + kDaySecs + 5 * kHourSecs);  // 2026-03-11
  a.total_cost = "0.1";
  a.output = 3;
  add_log(a);
  add_rollup({.date = "2026-03-11", .requests = 2, .output = 4, .total_cost = "0.2"});
  add_rollup({.date = "2026-03-12", .requests = 5, .total_cost = "1"});
  add_rollup({.date = "2026-03-10", .requests = 9, .total_cost = "9"});  // partial first day
  auto t = get_usage_trends_at(db(), {kDay0 + 6 * kHourSecs, kDay0 + 3 * kDaySecs - 1}, {}, 0);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].date, "2026-03-10T00:00:00+00:00");
  // The range starts at 06:00, so the roll-up of 9 requests is left out, yet the day keeps its
  // point with zero values.
  EXPECT_EQ((*t)[0].request_count, 0);
  EXPECT_EQ((*t)[1].request_count, 3);
  EXPECT_EQ((*t)[1].total_cost, "0.300000");
  EXPECT_EQ((*t)[1].total_output_tokens, 7);
  EXPECT_EQ((*t)[2].date, "2026-03-12T00:00:00+00:00");
  EXPECT_EQ((*t)[2].request_count, 5);  // a day with roll-ups only
  EXPECT_EQ((*t)[2].total_cost, "1.000000");
}

// Each provider here covers one way a row can be measured or named: timed proxy rows, a session
// row without a first-token time, a provider missing from the providers table, and a roll-up
// alone.
TEST_F(UsageQueriesTest, ProviderStatsNamesSpeedAndMedians) {
  EXPECT_TRUE(get_provider_stats(db(), {}, {}).value().empty());
  add_provider("p1", "claude", "Relay One");
  // Generation time is latency minus first-token time: 1100 - 100 = 1000 and 1100 - 300 = 800.
  // Summing tokens and times separately, 2000 over 1800 ms, weights the speed by duration instead
  // of averaging two speeds.
  for (std::int64_t ft : {100, 300}) {
    auto r = row(kDay0 + ft);
    r.provider_id = "p1";
    r.output = 1000;
    r.latency_ms = 1100;
    r.first_token_ms = ft;
    r.total_cost = "2";
    add_log(r);
  }
  // A session row has no first-token time, so it counts only towards the estimated speed, with its
  // full latency as the duration. Its display name comes from the provider id, since no such
  // provider is added.
  auto s = row(kDay0);
  s.provider_id = "_codex_session";
  s.app_type = "codex";
  s.data_source = "codex_session";
  s.output = 500;
  s.latency_ms = 2000;
  s.total_cost = "1";
  add_log(s);
  // No provider with this id exists, so the id itself must serve as the name and the row must not
  // vanish in the join.
  auto u = row(kDay0);
  u.provider_id = "gone";
  u.total_cost = "0.5";
  u.latency_ms = 7;
  add_log(u);
  // A roll-up keeps an average latency but no single timings, so its speed stays 0 and its median
  // stays empty.
  add_rollup({.date = "2026-03-01",
              .provider_id = "old",
              .requests = 2,
              .total_cost = "0.1",
              .avg_latency_ms = 30});

  auto stats = get_provider_stats(db(), {}, {});
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  // The indexes below rely on the order by falling cost: 4, 1, 0.5, 0.1.
  ASSERT_EQ(stats->size(), 4u);
  const auto& p1 = (*stats)[0];
  EXPECT_EQ(p1.provider_name, "Relay One");
  EXPECT_EQ(p1.total_cost, "4.000000");
  EXPECT_EQ(p1.speed_output_tokens, 2000u);
  EXPECT_EQ(p1.speed_generation_ms, 1000u + 800u);
  EXPECT_EQ(p1.first_token_median_ms, 200u);
  EXPECT_EQ(p1.est_first_token_median_ms, std::nullopt);
  EXPECT_EQ(p1.avg_latency_ms, 1100u);
  const auto& codex = (*stats)[1];
  EXPECT_EQ(codex.provider_name, "Codex (Session)");
  EXPECT_EQ(codex.est_speed_output_tokens, 500u);
  EXPECT_EQ(codex.est_speed_duration_ms, 2000u);
  EXPECT_EQ((*stats)[2].provider_name, "gone");
  const auto& old = (*stats)[3];
  EXPECT_EQ(old.provider_id, "old");
  EXPECT_EQ(old.request_count, 2);
  EXPECT_EQ(old.speed_output_tokens, 0u);
  EXPECT_EQ(old.first_token_median_ms, std::nullopt);
  EXPECT_EQ(old.avg_latency_ms, 30u);
}

// Spellings of one model are folded into the name of its price entry before grouping. Here a
// vendor prefix with a date suffix, capital letters and a roll-up all meet in one row: 4 requests,
// a cost of 1 + 2 + 0 + 1 = 4, and 3 of 4 successful.
TEST_F(UsageQueriesTest, ModelStatsMergeModelsOfOnePriceEntry) {
  EXPECT_TRUE(get_model_stats(db(), {}, {}).value().empty());
  add_price("claude-sonnet-4-5", "3", "15");
  auto a = row(kDay0);
  a.model = "anthropic/claude-sonnet-4-5-20250929";
  a.total_cost = "1";
  a.first_token_ms = 100;
  add_log(a);
  auto b = row(kDay0 + 1);
  b.model = "Claude-Sonnet-4-5";
  b.total_cost = "2";
  b.first_token_ms = 300;
  b.status = 500;
  add_log(b);
  // Without output tokens this row fails the speed condition, which asks for at least 100, but its
  // first-token time still belongs in the median.
  auto c = row(kDay0 + 2);
  c.model = "claude-sonnet-4-5";
  c.first_token_ms = 500;
  c.total_cost = "0";
  c.output = 0;
  add_log(c);
  // The quote in the name would end an SQL string early if the name were put into a statement
  // unescaped. The model has no price entry and so keeps its own name.
  auto q = row(kDay0 + 3);
  q.model = "it's-a-model";
  q.total_cost = "0.5";
  q.first_token_ms = 40;
  add_log(q);
  // zz is stored before aa at the same cost, so insertion order alone would not produce the order
  // expected below.
  auto z1 = row(kDay0 + 4);
  z1.model = "zz";
  z1.total_cost = "0.25";
  add_log(z1);
  auto z2 = row(kDay0 + 5);
  z2.model = "aa";
  z2.total_cost = "0.25";
  add_log(z2);
  add_rollup({.date = "2026-03-01",
              .model = "claude-sonnet-4-5",
              .requests = 1,
              .success = 1,
              .total_cost = "1"});

  auto stats = get_model_stats(db(), {}, {});
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  ASSERT_EQ(stats->size(), 4u);
  const auto& m = (*stats)[0];
  EXPECT_EQ(m.model, "claude-sonnet-4-5");
  EXPECT_EQ(m.request_count, 4u);
  EXPECT_EQ(m.total_cost, "4.000000");
  EXPECT_EQ(m.avg_cost_per_request, "1.000000");
  EXPECT_FLOAT_EQ(m.success_rate, 75.0f);
  // Proxy first-token times 100 (folded name) and 500; the failed request does not count.
  EXPECT_EQ(m.first_token_median_ms, 300u);
  EXPECT_EQ((*stats)[1].model, "it's-a-model");
  EXPECT_EQ((*stats)[1].first_token_median_ms, 40u);
  EXPECT_EQ((*stats)[2].model, "aa");  // equal costs: by name
  EXPECT_EQ((*stats)[3].model, "zz");
}

// The model list folds a text into the row of its price entry; filtering the usage by that
// row's name counts the same requests, in every view the filter applies to.
TEST_F(UsageQueriesTest, ModelRowAndTheFilterOnItsNameCountTheSameRequests) {
  add_price("claude-sonnet-4-5-20250929", "3", "15");
  // Here the price entry carries the date and two of the six rows do not, the reverse of the
  // folding above. With the 3 roll-up requests the row counts 4 + 2 + 3 = 9.
  for (int i = 0; i < 6; ++i) {
    auto r = row(kDay0 + i);
    r.model = i < 4 ? "claude-sonnet-4-5-20250929" : "claude-sonnet-4-5";
    r.total_cost = "1";
    add_log(r);
  }
  auto other = row(kDay0 + 10);
  other.model = "gpt-5";
  add_log(other);
  add_rollup({.date = "2026-03-01", .model = "claude-sonnet-4-5", .requests = 3, .success = 3, .total_cost = "1"});

  auto stats = get_model_stats(db(), {}, {});
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  ASSERT_FALSE(stats->empty());
  EXPECT_EQ(stats->front().model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(stats->front().request_count, 9u);

  const UsageFilters by_row{.model = "claude-sonnet-4-5-20250929"};
  auto summary = get_usage_summary(db(), {}, by_row);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->total_requests, 9);
  auto filtered = get_model_stats(db(), {}, by_row);
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->front().request_count, 9u);
  models::LogFilters logs;
  logs.model = "claude-sonnet-4-5-20250929";
  EXPECT_EQ(get_request_logs(db(), logs, 0, 50).value().total, 6u);  // the log rows only
  // A text that is not a row of the list still filters its own rows only.
  EXPECT_EQ(get_usage_summary(db(), {}, {.model = "claude-sonnet-4-5"}).value().total_requests, 5);
  // gpt-5 has no price entry, so its row is listed under its own text and the filter matches that
  // text directly.
  EXPECT_EQ(get_usage_summary(db(), {}, {.model = "gpt-5"}).value().total_requests, 1);
}

// Pages are numbered from zero and run from the newest row to the oldest. The total counts all
// rows matching the filter, whatever the page holds.
TEST_F(UsageQueriesTest, RequestLogPageFiltersPagesAndCounts) {
  // Rows are one second apart, so the creation time tells which row came first on a page. Every
  // third row has status 0, 40 in all, the newest being i = 117. The cost is set, so listing has
  // none to complete.
  for (int i = 0; i < 120; ++i) {
    auto r = row(kDay0 + i);
    r.status = i % 3 == 0 ? 0 : 200;
    r.total_cost = "0.01";
    r.output = 1;
    add_log(r);
  }
  struct Case {
    std::uint32_t page, size;
    models::LogFilters filters;
    std::uint32_t total;
    std::size_t rows;
    std::int64_t first_created;
  };
  models::LogFilters status0;
  status0.status_code = 0;
  // Both bounds are included: seconds 10 to 19 are 10 rows.
  models::LogFilters window;
  window.start_date = kDay0 + 10;
  window.end_date = kDay0 + 19;
  // Page 2 of size 50 skips 100 rows and returns the last 20, beginning with i = 19. A page beyond
  // the end or a size of 0 is not an error: it gives no rows but still the full total.
  const Case cases[] = {
      {0, 50, {}, 120, 50, kDay0 + 119},
      {2, 50, {}, 120, 20, kDay0 + 19},  // OFFSET 100
      {0, 50, status0, 40, 40, kDay0 + 117},
      {0, 5, window, 10, 5, kDay0 + 19},
      {9, 50, {}, 120, 0, 0},
      {0, 0, {}, 120, 0, 0},
      // Offsets past the signed 64-bit range answer an empty page with the full total.
      {4294967295u, 4294967295u, {}, 120, 0, 0},
      {4294967295u, 2, {}, 120, 0, 0},
      {1, 4294967295u, {}, 120, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = get_request_logs(db(), c.filters, c.page, c.size);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(p->total, c.total);
    EXPECT_EQ(p->data.size(), c.rows);
    EXPECT_EQ(p->page, c.page);
    EXPECT_EQ(p->page_size, c.size);
    // Calling front() on an empty page would be undefined, so the cases without rows leave
    // first_created unused.
    if (!p->data.empty()) {
      EXPECT_EQ(p->data.front().created_at, c.first_created);
    }
  }
  // A new row changes total_changes(): the next page counts again.
  add_log(row(kDay0 + 500));
  EXPECT_EQ(get_request_logs(db(), {}, 0, 1).value().total, 121u);
  // This reads the count the call above has just stored, so it must come after it. The value is
  // 121 although only one row was fetched.
  EXPECT_EQ(db().cached_request_log_count(), 121);
}

TEST_F(UsageQueriesTest, RequestDetailAndItsJsonForm) {
  // An unknown id is a successful answer without a value, which callers can tell apart from a
  // database error.
  EXPECT_EQ(get_request_detail(db(), "nope").value(), std::nullopt);
  add_provider("p1", "claude", "Relay");
  auto r = row(kDay0);
  r.request_id = "req-1";
  r.provider_id = "p1";
  r.total_cost = "0.5";
  r.input = 10;
  add_log(r);
  auto d = get_request_detail(db(), "req-1");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->provider_name, "Relay");
  EXPECT_EQ((*d)->fresh_input_tokens, 10u);
  (*d)->provider_name.reset();
  (*d)->data_source.reset();
  // Absent values take two forms in the JSON: provider name, request model and data source leave
  // their key out, while times and the error message keep the key with null. The two names were
  // cleared above to force the first form.
  const std::string json = models::to_compact(**d);
  EXPECT_EQ(json.find("providerName"), std::string::npos);
  EXPECT_EQ(json.find("requestModel"), std::string::npos);
  EXPECT_EQ(json.find("dataSource"), std::string::npos);
  EXPECT_NE(json.find(R"("firstTokenMs":null,"durationMs":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("errorMessage":null)"), std::string::npos);
}

// Rows with tokens and no cost are completed from current prices when they are listed.
TEST_F(UsageQueriesTest, MissingCostsAreCompletedExactly) {
  // Prices are per million tokens, in the order input, output, cache read, cache creation.
  add_price("priced", "3", "15", "0.3", "3.75");
  // One token costs 1.5 / 1000000 = 0.0000015. Rounding to six decimals would change it, so six is
  // the least number of decimals written, not the most.
  add_price("tiny", "1.5", "0");
  add_price("zero", "0", "0");
  add_price("bad", "abc", "1");
  struct Case {
    const char* name;
    LogRow row;
    bool written;
    const char* input_cost;
    const char* total;
  };
  auto mk = [&](std::string model, std::int64_t in, std::int64_t out = 0) {
    LogRow r = row(kDay0);
    r.model = std::move(model);
    r.input = in;
    r.output = out;
    return r;
  };
  // Works on its own copy of the row and returns it, so each case can hold its changes within a
  // single table entry.
  auto with = [](LogRow r, auto f) {
    f(r);
    return r;
  };
  // An untouched row keeps its stored "0", while a computed amount has at least six decimals, so
  // the text shows whether a cost was written. The pricing model is tried first, then the model,
  // then the request model. The word unknown counts as no name and moves on to the next, but a
  // real name without a price ends the search and leaves the row unpriced.
  const Case cases[] = {
      {"plain", mk("priced", 1000000), true, "3.000000", "3.000000"},
      {"tiny amount keeps all digits", mk("tiny", 1), true, "0.0000015", "0.0000015"},
      {"already priced", with(mk("priced", 10), [](LogRow& r) { r.total_cost = "0.1"; }), false,
       "0", "0.1"},
      {"no tokens", mk("priced", 0), false, "0", "0"},
      {"total not a number", with(mk("priced", 1000000), [](LogRow& r) { r.total_cost = "abc"; }),
       true, "3.000000", "3.000000"},
      {"multiplier 1.5 applies to the total only",
       with(mk("priced", 1000000), [](LogRow& r) { r.cost_multiplier = "1.5"; }), true, "3.000000",
       "4.500000"},
      {"multiplier 0", with(mk("priced", 1000000), [](LogRow& r) { r.cost_multiplier = "0"; }),
       false, "0", "0"},
      {"bad multiplier counts as 1",
       with(mk("priced", 1000000), [](LogRow& r) { r.cost_multiplier = "x1.5"; }), true, "3.000000",
       "3.000000"},
      {"codex semantics 0 never goes negative",
       with(mk("priced", 1000),
            [](LogRow& r) {
              // Cache reads are part of the input here, and 1000 - 1200 would be negative. Input
              // is held at 0 and only the reads are charged: 1200 × 0.3 / 1000000 = 0.00036.
              r.app_type = "codex";
              r.cache_read = 1200;
            }),
       true, "0.000000", "0.000360"},
      {"codex semantics 1",
       with(mk("priced", 1000000),
            [](LogRow& r) {
              // Input includes both cache kinds: 1000000 - 300000 - 200000 leaves 500000 fresh
              // tokens, or 1.5. Reads add 0.09 and creation 0.75, together 2.34.
              r.app_type = "codex";
              r.semantics = 1;
              r.cache_read = 300000;
              r.cache_creation = 200000;
            }),
       true, "1.500000", "2.340000"},
      {"codex semantics 2",
       with(mk("priced", 1000000),
            [](LogRow& r) {
              // Input already excludes the cache here, so nothing is subtracted: 3 for the input
              // plus 0.3 for the reads.
              r.app_type = "codex";
              r.semantics = 2;
              r.cache_read = 1000000;
            }),
       true, "3.000000", "3.300000"},
      {"pricing model without price wins",
       with(mk("priced", 10), [](LogRow& r) { r.pricing_model = "unpriced"; }), false, "0", "0"},
      {"unknown pricing model falls back to the model",
       with(mk("priced", 1000000), [](LogRow& r) { r.pricing_model = "unknown"; }), true,
       "3.000000", "3.000000"},
      {"unknown model uses the request model",
       with(mk("Unknown", 1000000), [](LogRow& r) { r.request_model = "priced"; }), true,
       "3.000000", "3.000000"},
      {"a real model without price does not",
       with(mk("unpriced", 1000000), [](LogRow& r) { r.request_model = "priced"; }), false, "0",
       "0"},
      {"all prices zero", mk("zero", 1000), false, "0", "0"},
  };
  for (const auto& c : cases) {
    add_log(c.row);
    auto d = get_request_detail(db(), c.row.request_id);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().display();
    ASSERT_TRUE(d->has_value()) << c.name;
    EXPECT_EQ((*d)->input_cost_usd, c.input_cost) << c.name;
    EXPECT_EQ((*d)->total_cost_usd, c.total) << c.name;
    // The detail could show a computed cost without saving it. Reading the table directly proves
    // that the completed value was stored, or that the row was left alone.
    const std::string stored =
        text_of("SELECT total_cost_usd FROM proxy_request_logs WHERE request_id = '" +
                c.row.request_id + "'");
    EXPECT_EQ(stored, c.total) << c.name;
  }
  // An unreadable price is an error, not a silent zero.
  add_log(mk("bad", 10));
  // mk() has just taken the newest id, so next_ - 1 names the row with the unreadable price.
  auto d = get_request_detail(db(), "q" + std::to_string(next_ - 1));
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().text.find("解析输入价格失败: "), std::string::npos);
}

// The back-fill completes rows without a cost in one transaction: all or nothing.
TEST_F(UsageQueriesTest, BackfillCompletesMissingCostsAllOrNothing) {
  add_price("claude-sonnet-4-5", "3", "15");
  add_price("gpt-5", "1.25", "10", "0.125", "2");
  // Unlike the helper of the previous test, this one stores the row and returns just its id, since
  // the checks read the results from the table.
  auto mk = [&](std::string model, std::int64_t in, std::int64_t cache_creation = 0) {
    LogRow r = row(kDay0);
    r.model = std::move(model);
    r.input = in;
    r.cache_creation = cache_creation;
    add_log(r);
    return r.request_id;
  };
  const std::string sonnet = mk("claude-sonnet-4-5-20250929", 1000000);
  const std::string gpt = mk("gpt-5", 1000000);
  const std::string only_cache = mk("gpt-5", 0, 10);
  const std::string no_tokens = mk("gpt-5", 0);
  const std::string unpriced = mk("no-such-model", 10);
  auto total = [&](const std::string& id) {
    return text_of("SELECT total_cost_usd FROM proxy_request_logs WHERE request_id = '" + id + "'");
  };

  // One model id: only its rows (here through the dated name's candidates).
  EXPECT_EQ(backfill_usage_costs_for_model(db(), "unknown").value(), 0u);
  // Only the dated sonnet row is completed. The gpt-5 row could be priced too, and its remaining
  // "0" shows that the limit to one model holds.
  EXPECT_EQ(backfill_usage_costs_for_model(db(), "claude-sonnet-4-5").value(), 1u);
  EXPECT_EQ(total(sonnet), "3.000000");
  EXPECT_EQ(total(gpt), "0");

  // An unreadable price of a candidate row fails the run and commits nothing.
  add_price("bad", "abc", "1");
  const std::string bad = mk("bad", 10);
  auto failed = backfill_missing_usage_costs(db());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text.find("解析输入价格失败: "), std::string::npos);
  // This row has a valid price, so without the rollback it could already hold a cost when the run
  // fails on the bad one.
  EXPECT_EQ(total(gpt), "0");
  // The faulty row has to go or the next run would fail again. Its price entry may stay, because a
  // price is read only for a row that needs it.
  exec("DELETE FROM proxy_request_logs WHERE request_id = ?1", {bad});

  // The two are the gpt-5 row and the cache-only row, the latter at 10 × 2 / 1000000 = 0.00002.
  // Rows that cannot be priced are not counted.
  EXPECT_EQ(backfill_missing_usage_costs(db()).value(), 2u);
  EXPECT_EQ(total(gpt), "1.250000");
  EXPECT_EQ(total(only_cache), "0.000020") << "a row of cache tokens alone is recomputed";
  EXPECT_EQ(total(no_tokens), "0");
  EXPECT_EQ(total(unpriced), "0");
  // Completed rows are not selected again; the unpriced one is, and stays as it is.
  EXPECT_EQ(backfill_missing_usage_costs(db()).value(), 0u);
}

// The per-tool summary's edges: roll-up-only tools, empty tools, its JSON form, and dates.
TEST_F(UsageQueriesTest, SummaryByToolAndFirstDate) {
  EXPECT_EQ(first_usage_date(db(), {}).value(), std::nullopt);
  EXPECT_TRUE(usage_summary_by_app(db(), {}, {}).value().empty());
  LogRow r = row(kDay0 + 5 * kHourSecs);
  r.input = 100;
  r.cache_creation = 50;
  r.cache_read = 50;
  add_log(r);
  r = row(kDay0 + 6 * kHourSecs);
  // Usage of this tool is reported under claude, which therefore shows 2 requests, one of them
  // failed, and a success rate of 50.
  r.app_type = "claude-desktop";
  r.status = 500;
  add_log(r);
  add_rollup(RollupRow{.date = "2026-03-08", .app_type = "gemini", .requests = 2, .input = 4});
  add_rollup(RollupRow{.date = "2026-03-09", .app_type = "kimi", .requests = 0, .success = 0});
  auto by_tool = usage_summary_by_app(db(), {}, {});
  ASSERT_TRUE(by_tool.has_value()) << by_tool.error().display();
  ASSERT_EQ(by_tool->size(), 2u) << "a tool without requests or tokens is left out";
  // The hit rate divides by fresh input, cache creation and cache reads together: 50 / (100 + 50 +
  // 50) = 0.25. With no output, the real total is the same 200.
  EXPECT_EQ(models::to_compact((*by_tool)[0]),
            R"({"appType":"claude","summary":{"totalRequests":2,"totalCost":"0.000000",)"
            R"("totalInputTokens":100,"totalOutputTokens":0,"totalCacheCreationTokens":50,)"
            R"("totalCacheReadTokens":50,"successRate":50.0,"realTotalTokens":200,)"
            R"("cacheHitRate":0.25}})");
  EXPECT_EQ((*by_tool)[1].app_type, "gemini");
  EXPECT_EQ(first_usage_date(db(), {}).value(), "2026-03-08");
  // With the filter on claude the earlier roll-ups of other tools no longer count, and the date
  // comes from the log row instead.
  EXPECT_EQ(first_usage_date(db(), {std::string("claude"), std::nullopt, std::nullopt}).value(),
            "2026-03-10");
  // Compared as text this date sorts before the valid ones. It must be reported as an error and
  // not passed on as the first day.
  add_rollup(RollupRow{.date = "01/03/2026", .app_type = "gemini"});
  auto bad = first_usage_date(db(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text.find("解析 rollup 日期失败: "), std::string::npos);
}

// Input need not be sorted, and an even count gives the mean of the two middle values rounded
// down: 200.5 becomes 200. The last case fails if those two are simply added, because their sum
// does not fit in 64 bits.
TEST(MedianTest, MiddleValues) {
  EXPECT_EQ(median_ms({100, 300}), 200u);
  EXPECT_EQ(median_ms({100, 301}), 200u);
  EXPECT_EQ(median_ms({5, 1, 9}), 5u);
  EXPECT_EQ(median_ms({UINT64_MAX, UINT64_MAX - 2}), UINT64_MAX - 1);
}

// The exact text is fixed because the condition is pasted into larger queries under the given
// table alias. The last term caps the speed at 10000 tokens per second without dividing: 1000
// tokens in 1000 ms give 1000000 <= 10000000 and pass.
TEST(SpeedConditionTest, WritesLimitsAsLiterals) {
  EXPECT_EQ(proxy_speed_condition("l"),
            "COALESCE(l.data_source, 'proxy') = 'proxy' AND l.status_code >= 200 AND "
            "l.status_code < 300 AND l.first_token_ms IS NOT NULL AND l.first_token_ms >= 0 AND "
            "l.output_tokens >= 100 AND (l.latency_ms - l.first_token_ms) >= 100 AND "
            "l.output_tokens * 1000 <= 10000 * (l.latency_ms - l.first_token_ms)");
  // With just the first filter field set, nothing from the providers table is needed, so the query
  // gets no join.
  EXPECT_EQ(providers_join_clause({std::string("claude"), std::nullopt, std::nullopt}, "l", "p"),
            "");
}

}  // namespace
}  // namespace tallowby::database
