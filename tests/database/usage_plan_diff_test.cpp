// The usage statistics answered from the derived hidden-row set and buckets against the plain
// statements (self-join duplicate exclusion, local time per row): random request logs around
// daylight-saving changes and in zones whose offsets are not whole hours, a table of
// duplicate-window edge cases, and the derived state after deletes, updates and replaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/sql_export.hpp"
#include "database/usage_aggregates.hpp"
#include "database/usage_log_sums.hpp"
#include "database/usage_queries.hpp"
#include "models/record_impl.hpp"
#include "usage_fixture.hpp"

namespace tallowby::database {
namespace {

using testing_usage::LogRow;
using testing_usage::RollupRow;
using testing_usage::UsageDbTest;

constexpr std::int64_t kSpringChange = 1774746000;  // 2026-03-29T01:00:00Z (EU clocks forward)
constexpr std::int64_t kAutumnChange = 1792890000;  // 2026-10-25T01:00:00Z (EU clocks back)
constexpr std::int64_t kD = 86400;

template <class T>
std::string json_of(const Result<T>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? models::to_compact(*r) : std::string("<error>");
}

class UsagePlanDiffTest : public UsageDbTest {
 protected:
  // Inserts a random log of about `n` rows in two clusters around the daylight-saving changes:
  // proxy rows of every tool, session rows that copy a proxy row's tokens at offsets on both
  // sides of the 600-second window, session rows with no proxy row, and rows of other sources.
  void fill_random(std::uint64_t seed, int n) {
    std::mt19937_64 rng(seed);
    auto pick = [&](auto const& list) { return list[rng() % std::size(list)]; };
    static constexpr const char* kApps[] = {"claude", "claude-desktop", "codex",
                                            "gemini", "opencode",       "grokbuild"};
    static constexpr const char* kModels[] = {
        "claude-sonnet-4-5", "Claude-Sonnet-4-5",  "anthropic/claude-sonnet-4-5",
        "gpt-5-codex",       "openai/GPT-5-codex", "gemini-2.5-pro",
        "unknown",           " Unknown ",          ""};
    static constexpr const char* kProviders[] = {"prov-a", "prov-b", "_session", "_codex_session",
                                                 "_gemini_session"};
    static constexpr std::int64_t kOffsets[] = {-601, -600, -599, -1, 0, 1, 599, 600, 601};
    static constexpr const char* kSessionSource[] = {"session_log",      "session_log",
                                                     "codex_session",    "gemini_session",
                                                     "opencode_session", "session_log"};
    std::set<std::int64_t> used;
    std::vector<LogRow> proxies;
    auto take_time = [&](std::int64_t t, bool exact) -> std::optional<std::int64_t> {
      while (used.contains(t)) {
        if (exact) {
          return std::nullopt;
        }
        ++t;
      }
      used.insert(t);
      return t;
    };
    // Costs as the writers store them: six decimals mostly, and the odd longer or plain text.
    static constexpr const char* kOddCosts[] = {"0",         "1",    "0.1", "12.3456789012",
                                                "0.0000001", "1e-3", "abc", ""};
    auto cost = [&]() -> std::string {
      if (rng() % 16 == 0) {
        return pick(kOddCosts);
      }
      return "0." + std::to_string(100000 + rng() % 900000);
    };
    // Speeds and first-token times: enough output for the speed conditions now and then, first
    // tokens missing or negative now and then.
    auto timing = [&](LogRow& r) {
      if (rng() % 3 == 0) {
        r.output = static_cast<std::int64_t>(100 + rng() % 3000);
      }
      const auto f = rng() % 8;
      if (f == 0) {
        r.first_token_ms = std::nullopt;
      } else if (f == 1) {
        r.first_token_ms = -5;
      } else {
        r.first_token_ms = static_cast<std::int64_t>(rng() % 40) * 50;
      }
    };
    for (int i = 0; i < n; ++i) {
      const std::int64_t base = (i % 3 == 0) ? kAutumnChange : kSpringChange;
      const int kind = static_cast<int>(rng() % 10);
      LogRow r;
      r.request_id = "r" + std::to_string(i);
      r.total_cost = cost();
      r.semantics = static_cast<std::int64_t>(rng() % 3);
      r.latency_ms = static_cast<std::int64_t>(100 + rng() % 5000);
      if (kind < 5 || proxies.empty()) {
        const std::size_t app = rng() % std::size(kApps);
        r.app_type = kApps[app];
        r.provider_id = pick(kProviders);
        r.model = pick(kModels);
        if (rng() % 4 == 0) {
          r.request_model = pick(kModels);
        }
        if (rng() % 5 == 0) {
          r.pricing_model = pick(kModels);
        }
        r.input = static_cast<std::int64_t>(rng() % 4) * 100;
        r.output = static_cast<std::int64_t>(rng() % 3) * 10;
        r.cache_read = static_cast<std::int64_t>(rng() % 2) * 7;
        r.cache_creation = static_cast<std::int64_t>(rng() % 2) * 5;
        r.status = rng() % 8 == 0 ? 500 : 200;
        r.data_source = rng() % 20 == 0 ? "kimi_session" : "proxy";
        timing(r);
        if (rng() % 6 == 0) {
          r.request_id = "session:" + r.request_id;
        }
        auto t = take_time(base - 3 * kD + static_cast<std::int64_t>(rng() % (6 * kD)), false);
        r.created_at = *t;
        proxies.push_back(r);
      } else if (kind < 9) {
        // A session row copying a proxy row, at a window-edge offset or anywhere near it.
        const LogRow& p = proxies[rng() % proxies.size()];
        const std::size_t app = rng() % std::size(kApps);
        r.app_type =
            rng() % 3 == 0 ? kApps[app] : (p.app_type == "claude-desktop" ? "claude" : p.app_type);
        r.data_source = pick(kSessionSource);
        r.provider_id = rng() % 2 ? p.provider_id : "_session";
        r.model = rng() % 3 == 0 ? pick(kModels) : p.model;
        r.input = p.input;
        r.output = p.output;
        r.cache_read = p.cache_read;
        r.cache_creation = rng() % 3 == 0 ? 0 : p.cache_creation;
        r.first_token_ms = rng() % 2 ? p.first_token_ms : std::optional<std::int64_t>(rng() % 900);
        r.latency_ms = rng() % 2 ? p.latency_ms : static_cast<std::int64_t>(500 + rng() % 9000);
        const std::int64_t off =
            rng() % 2 ? pick(kOffsets) : static_cast<std::int64_t>(rng() % 1400) - 700;
        auto t = take_time(p.created_at + off, true);
        if (!t) {
          continue;
        }
        r.created_at = *t;
      } else {
        r.app_type = pick(kApps);
        r.data_source = pick(kSessionSource);
        r.provider_id = "_codex_session";
        r.model = pick(kModels);
        r.input = 1000 + static_cast<std::int64_t>(rng() % 1000);
        r.output = 3;
        timing(r);
        r.created_at =
            *take_time(base - 3 * kD + static_cast<std::int64_t>(rng() % (6 * kD)), false);
      }
      add_log(r);
    }
    // Rows on both sides of every local midnight and of the hour marks the trends use.
    std::vector<std::int64_t> marks;
    for (std::int64_t base : {kSpringChange, kAutumnChange}) {
      auto days = local_day_segments(base - 3 * kD, base + 3 * kD);
      ASSERT_TRUE(days.has_value());
      marks.insert(marks.end(), days->cuts.begin(), days->cuts.end());
    }
    for (std::int64_t h = 0; h <= 24; ++h) {
      marks.push_back(kSpringChange - 43200 + 1111 + h * 3600);
    }
    for (std::int64_t m : marks) {
      for (std::int64_t t : {m - 1, m}) {
        if (take_time(t, true)) {
          LogRow r = proxies[rng() % proxies.size()];
          r.request_id = "mark" + std::to_string(t);
          r.created_at = t;
          add_log(r);
        }
      }
    }
    // Provider names from the providers table, one provider deleted after its rows were
    // written, and rows with an empty provider id or model.
    add_provider("prov-a", "claude", "Provider A");
    add_provider("prov-b", "codex", "Provider B");
    exec("DELETE FROM providers WHERE id = 'prov-b'");
    for (int i = 0; i < 40; ++i) {
      LogRow r = proxies[rng() % proxies.size()];
      r.request_id = "odd" + std::to_string(i);
      r.created_at = *take_time(r.created_at + 1, false);
      if (i % 4 == 0) {
        r.provider_id = "";
      } else if (i % 4 == 1) {
        r.model = "";
        r.pricing_model = std::string();
      } else if (i % 4 == 2) {
        r.pricing_model = std::nullopt;
        r.model = "";
      } else {
        r.provider_id = "_opencode_session";
      }
      add_log(r);
    }
    add_rollup(RollupRow{.date = "2026-03-27",
                         .requests = 4,
                         .success = 3,
                         .input = 40,
                         .output = 9,
                         .total_cost = "1.25"});
    add_rollup(RollupRow{.date = "2026-10-24",
                         .app_type = "codex",
                         .model = "gpt-5-codex",
                         .requests = 2,
                         .input = 7,
                         .total_cost = "0.5"});
  }

  void reset_count() { db().set_cached_request_log_count(std::nullopt); }

  // Inserts `rows` in one transaction whose upkeep is settled in one batch.
  void write_batch(const std::vector<LogRow>& rows, const UsageUpkeepOptions& options) {
    exec("BEGIN IMMEDIATE");
    UsageUpkeepBatch batch;
    {
      auto guard = db().lock_conn();
      auto begun = begin_batched_upkeep(**guard, options);
      ASSERT_TRUE(begun.has_value()) << begun.error().display();
      batch = *begun;
    }
    for (const LogRow& r : rows) {
      add_log(r);
    }
    {
      auto guard = db().lock_conn();
      auto st = finish_batched_upkeep(**guard, batch);
      ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    exec("COMMIT");
  }

  std::int64_t pending_day_additions() {
    auto guard = db().lock_conn();
    auto n = (*guard)->query_i64("SELECT COUNT(*) FROM usage_log_first_token_day_pending");
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  // The derived tables, rows with nothing counted left out.
  std::string derived_state() {
    auto guard = db().lock_conn();
    std::string out;
    auto hidden = (*guard)->prepare(
        "SELECT group_concat(request_id, ',') FROM (SELECT request_id FROM usage_log_hidden "
        "ORDER BY 1)");
    EXPECT_TRUE(hidden.has_value());
    auto buckets = (*guard)->prepare(
        "SELECT group_concat(k, ';') FROM (SELECT "
        "printf('%d|%s|%s|%s|%d|%d|%.9f|%d|%d|%d|%d|%d|%d|%d|%d|%d', bucket_start, app_type, "
        "provider_id, model, status_code, request_count, total_cost, input_tokens, output_tokens, "
        "cache_creation_tokens, cache_read_tokens, latency_sum, speed_output, speed_gen_ms, "
        "est_output, est_ms) AS k FROM usage_log_buckets WHERE request_count <> 0 ORDER BY 1)");
    EXPECT_TRUE(buckets.has_value());
    auto first_tokens = (*guard)->prepare(
        "SELECT group_concat(k, ';') FROM (SELECT printf('%d|%s|%s|%s|%d|%d|%d', bucket_start, "
        "app_type, provider_id, model, is_proxy, first_token_ms, n) AS k FROM "
        "usage_log_first_tokens WHERE n <> 0 ORDER BY 1)");
    EXPECT_TRUE(first_tokens.has_value());
    // A day's counts are its tally with its pending additions folded in.
    auto day_tallies = (*guard)->prepare(
        "WITH p AS (SELECT bucket_start, app_type, provider_id, model, is_proxy, "
        "usage_ft_build(first_token_ms, n) AS counts FROM usage_log_first_token_day_pending GROUP "
        "BY 1, 2, 3, 4, 5), k AS (SELECT bucket_start, app_type, provider_id, model, is_proxy "
        "FROM usage_log_first_token_days UNION SELECT bucket_start, app_type, provider_id, model, "
        "is_proxy FROM p), t AS (SELECT k.*, usage_ft_merge(COALESCE((SELECT counts FROM "
        "usage_log_first_token_days d WHERE d.bucket_start = k.bucket_start AND d.app_type = "
        "k.app_type AND d.provider_id = k.provider_id AND d.model = k.model AND d.is_proxy = "
        "k.is_proxy), X''), COALESCE((SELECT counts FROM p WHERE p.bucket_start = k.bucket_start "
        "AND p.app_type = k.app_type AND p.provider_id = k.provider_id AND p.model = k.model AND "
        "p.is_proxy = k.is_proxy), X'')) AS counts FROM k) SELECT group_concat(k, ';') FROM "
        "(SELECT printf('%d|%s|%s|%s|%d|%s', bucket_start, app_type, provider_id, model, "
        "is_proxy, hex(counts)) AS k FROM t WHERE length(counts) > 0 ORDER BY 1)");
    EXPECT_TRUE(day_tallies.has_value());
    for (auto* stmt : {&*hidden, &*buckets, &*first_tokens, &*day_tallies}) {
      EXPECT_TRUE(stmt->for_each([&](const Row& r) -> Status {
        out += r.get_opt_text(0).value_or(std::nullopt).value_or("") + "\n";
        return {};
      }));
    }
    return out;
  }

  void expect_derived_state_of_a_rebuild() {
    const std::string kept = derived_state();
    {
      auto guard = db().lock_conn();
      ASSERT_TRUE(rebuild_usage_aggregates(**guard).has_value());
    }
    EXPECT_EQ(kept, derived_state());
  }

  void expect_summaries_agree(const UsageRange& range, const UsageFilters& f) {
    EXPECT_EQ(json_of(get_usage_summary(db(), range, f)),
              json_of(reference_usage_summary(db(), range, f)));
  }

  void expect_trends_agree(const UsageRange& range, const UsageFilters& f) {
    const std::int64_t now = kSpringChange;
    EXPECT_EQ(json_of(get_usage_trends_at(db(), range, f, now)),
              json_of(reference_usage_trends_at(db(), range, f, now)));
  }

  void expect_stats_agree(const UsageRange& range, const UsageFilters& f) {
    EXPECT_EQ(json_of(get_provider_stats(db(), range, f)),
              json_of(reference_provider_stats(db(), range, f)));
    EXPECT_EQ(json_of(get_model_stats(db(), range, f)),
              json_of(reference_model_stats(db(), range, f)));
  }

  void expect_pages_agree(const models::LogFilters& f) {
    for (std::uint32_t page : {0u, 1u, 4u}) {
      reset_count();
      const std::string fast = json_of(get_request_logs(db(), f, page, 40));
      reset_count();
      EXPECT_EQ(fast, json_of(reference_request_logs(db(), f, page, 40))) << "page " << page;
    }
  }

  static std::vector<UsageFilters> all_filters() {
    return {
        {},
        {std::string("claude"), std::nullopt, std::nullopt},
        {std::string("codex"), std::nullopt, std::nullopt},
        {std::nullopt, std::string("Codex (Session)"), std::nullopt},
        {std::nullopt, std::nullopt, std::string("gpt-5-codex")},
    };
  }

  void expect_all_stats_agree() {
    // The statistics: every filter over open ranges, whole buckets, edges one second either
    // side of a bucket border, a range inside one bucket, and an empty one; then whole UTC days
    // (the day tallies), days with edges one second or one quarter hour either side of a day
    // border, and open ranges from and to a day border.
    const std::int64_t border = kSpringChange;                            // a whole quarter hour
    const std::int64_t day = usage_bucket_start(kSpringChange, kD) - kD;  // a UTC midnight
    const std::vector<UsageRange> stats_ranges = {
        {},
        {kSpringChange - kD, kSpringChange + kD},
        {kAutumnChange - kD, std::nullopt},
        {std::nullopt, border - 1},
        {border, border + 900 * 40 - 1},
        {border + 1, border + 900 * 40},
        {border - 1, border + 900 * 40 + 1},
        {border + 100, border + 800},
        {border + 5, border + 4},
        {day, day + 2 * kD - 1},
        {day - 1, day + 2 * kD},
        {day + 1, day + 3 * kD - 1},
        {day + 900, day + kD + 899},
        {day - 900, day + 2 * kD - 901},
        {day + 3, day + kD - 2},
        {std::nullopt, day + kD - 1},
        {day + kD, std::nullopt},
    };
    for (const auto& f : all_filters()) {
      for (const auto& r : stats_ranges) {
        SCOPED_TRACE("statistics " + models::to_compact(f.app_type) +
                     models::to_compact(f.provider_name) + models::to_compact(f.model) + " " +
                     models::to_compact(r.start) + ".." + models::to_compact(r.end));
        expect_stats_agree(r, f);
      }
    }
  }

  void expect_all_agree() {
    const std::vector<UsageFilters> filters = all_filters();
    const std::vector<UsageRange> ranges = {
        {},
        {kSpringChange - 2 * kD + 1234, kSpringChange + kD + 77},
        {kSpringChange - 900 * 7, std::nullopt},
        {std::nullopt, kAutumnChange - 901},
        {kAutumnChange - kD, kAutumnChange + kD - 1},
    };
    for (const auto& f : filters) {
      for (const auto& r : ranges) {
        SCOPED_TRACE(models::to_compact(f.app_type) + models::to_compact(f.provider_name) +
                     models::to_compact(f.model) + " " + models::to_compact(r.start) + ".." +
                     models::to_compact(r.end));
        expect_summaries_agree(r, f);
      }
      // Daily points over both changes, hourly points across each change.
      expect_trends_agree({kSpringChange - 3 * kD + 4321, kSpringChange + 2 * kD + 5}, f);
      expect_trends_agree({kAutumnChange - 2 * kD, kAutumnChange + 2 * kD}, f);
      expect_trends_agree({kSpringChange - 43200 + 1111, kSpringChange + 43200 + 1111}, f);
      expect_trends_agree({kAutumnChange - 7200, kAutumnChange + 3 * 3600 + 59}, f);
    }
    expect_all_stats_agree();

    std::vector<models::LogFilters> pages(6);
    pages[1].app_type = "claude";
    pages[2].status_code = 200;
    pages[3].start_date = kSpringChange - kD + 13;
    pages[3].end_date = kSpringChange + 7 * 3600;
    pages[4].provider_name = "Claude (Session)";
    pages[5].model = "gpt-5-codex";
    pages[5].start_date = kAutumnChange - 3 * kD;
    for (const auto& f : pages) {
      expect_pages_agree(f);
    }
  }
};

// POSIX forms need no zone database: Berlin's rules, India (+05:30), Nepal (+05:45), a zone whose
// clocks go back at midnight so that one date covers two separate stretches, and an offset that
// is not whole quarter hours (local midnight falls inside a bucket).
class UsagePlanZoneTest : public UsagePlanDiffTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(UsagePlanZoneTest, RandomLogsGiveTheSameAnswersAsThePlainStatements) {
  use_time_zone(GetParam());
  fill_random(20260329, 3000);
  expect_all_agree();
}

INSTANTIATE_TEST_SUITE_P(Zones, UsagePlanZoneTest,
                         ::testing::Values("CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30", "NPT-5:45",
                                           "XST3XDT,M3.5.0/2,M10.5.0/0", "LMT-0:17:30"));

// The per-tool summary, the first usage date and the session summary against the plain
// statements they are defined by (per-row duplicate exclusion, whole roll-up days).
TEST_P(UsagePlanZoneTest, SummariesByToolFirstDateAndSessionsMatchPlainStatements) {
  use_time_zone(GetParam());
  fill_random(20260401, 2000);
  exec("UPDATE proxy_request_logs SET session_id = 's' || (rowid % 5)");
  auto reference_by_tool = [&](const UsageRange& range, const UsageFilters& f) {
    auto guard = db().lock_conn();
    Connection& conn = **guard;
    PricingSlot slot;
    auto [lw, lp] = usage_filter_and(*request_log_date_filter(conn, f, slot, range));
    auto [rw, rp] = usage_filter_and(*rollup_date_filter(conn, f, slot, *usage_day_range(range)));
    const std::string sql =
        "SELECT app_type, SUM(req_count), SUM(cost), SUM(input_t), SUM(output_t), "
        "SUM(cache_create_t), SUM(cache_read_t), SUM(success_count) FROM (SELECT " +
        usage_app_group_expr("l.app_type") +
        " as app_type, COUNT(*) as req_count, COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0) "
        "as cost, COALESCE(SUM(" +
        input_tokens_sql_expr("l") +
        "), 0) as input_t, COALESCE(SUM(l.output_tokens), 0) as output_t, "
        "COALESCE(SUM(l.cache_creation_tokens), 0) as cache_create_t, "
        "COALESCE(SUM(l.cache_read_tokens), 0) as cache_read_t, COALESCE(SUM(CASE WHEN "
        "l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), 0) as success_count "
        "FROM proxy_request_logs l " +
        providers_join_clause(f, "l", "p") + " " + lw + " GROUP BY l.app_type UNION ALL SELECT " +
        usage_app_group_expr("r.app_type") +
        ", COALESCE(SUM(r.request_count), 0), COALESCE(SUM(CAST(r.total_cost_usd AS REAL)), 0), "
        "COALESCE(SUM(" +
        input_tokens_sql_expr("r") +
        "), 0), COALESCE(SUM(r.output_tokens), 0), COALESCE(SUM(r.cache_creation_tokens), 0), "
        "COALESCE(SUM(r.cache_read_tokens), 0), COALESCE(SUM(r.success_count), 0) FROM "
        "usage_daily_rollups r " +
        providers_join_clause(f, "r", "p2") + " " + rw +
        " GROUP BY r.app_type) GROUP BY app_type ORDER BY app_type";
    lp.insert(lp.end(), rp.begin(), rp.end());
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << stmt.error().display();
    std::vector<AppUsageSummary> out;
    EXPECT_TRUE(stmt->bind_all(std::span<const SqlValue>(lp)).has_value());
    EXPECT_TRUE(stmt->for_each([&](const Row& row) -> Status {
      auto a = TRY(app_usage_summary_from_row(row));
      if (a.summary.total_requests != 0 || a.summary.real_total_tokens != 0) {
        out.push_back(std::move(a));
      }
      return {};
    }));
    return models::to_compact(out);
  };
  const std::vector<UsageFilters> filters = {
      {},
      {std::nullopt, std::string("Codex (Session)"), std::nullopt},
      {std::nullopt, std::nullopt, std::string("gpt-5-codex")},
  };
  const std::vector<UsageRange> ranges = {
      {},
      {kSpringChange - 2 * kD + 1234, kSpringChange + kD + 77},
      {std::nullopt, kAutumnChange - 901},
      {kAutumnChange - kD, kAutumnChange + kD - 1},
  };
  for (const auto& f : filters) {
    for (const auto& r : ranges) {
      SCOPED_TRACE(models::to_compact(f.provider_name) + models::to_compact(f.model) + " " +
                   models::to_compact(r.start) + ".." + models::to_compact(r.end));
      auto by_tool = usage_summary_by_app(db(), r, f);
      EXPECT_EQ(json_of(by_tool), reference_by_tool(r, f));
      ASSERT_TRUE(by_tool.has_value());
      EXPECT_TRUE(std::none_of(by_tool->begin(), by_tool->end(), [](const AppUsageSummary& a) {
        return a.app_type == "claude-desktop";
      })) << "Claude Desktop counts as Claude";
    }
  }

  // The first date: the earlier of the log's first local day and the first roll-up day.
  auto text = [&](std::string_view sql) {
    auto guard = db().lock_conn();
    return *(*guard)->query_opt_text(sql);
  };
  std::int64_t log_min = 0;
  {
    auto guard = db().lock_conn();
    log_min = *(*guard)->query_i64("SELECT MIN(created_at) FROM proxy_request_logs");
  }
  const auto log_first = *local_tm(log_min);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &log_first);
  EXPECT_EQ(first_usage_date(db(), {}).value(),
            std::min(std::string(day), *text("SELECT MIN(date) FROM usage_daily_rollups")));
  EXPECT_EQ(
      first_usage_date(db(), {std::string("claude-desktop"), std::nullopt, std::nullopt}).value(),
      std::nullopt);

  // A session's imported rows; Claude Desktop's count as Claude's, so it has none of its own.
  for (const char* app : {"claude", "codex", "claude-desktop"}) {
    for (const char* session : {"s0", "s3"}) {
      std::string want;
      {
        auto guard = db().lock_conn();
        want = json_of((*guard)->query_row(
            "SELECT COUNT(*), COALESCE(SUM(CAST(total_cost_usd AS REAL)), 0), COALESCE(SUM(" +
                input_tokens_sql_expr("") +
                "), 0), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(cache_creation_tokens), "
                "0), COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(CASE WHEN status_code >= "
                "200 AND status_code < 300 THEN 1 ELSE 0 END), 0) FROM proxy_request_logs WHERE "
                "session_id = ?1 AND ((?2 = 'claude' AND app_type IN ('claude', "
                "'claude-desktop')) OR (?2 NOT IN ('claude', 'claude-desktop') AND app_type = "
                "?2)) AND data_source <> 'proxy'",
            {session, app}, usage_summary_from_row));
      }
      EXPECT_EQ(json_of(session_usage_summary(db(), app, session)), want) << app << " " << session;
    }
  }
  auto desktop = session_usage_summary(db(), "claude-desktop", "s0");
  ASSERT_TRUE(desktop.has_value());
  EXPECT_EQ(desktop->total_requests, 0);
  EXPECT_EQ(desktop->total_cost, "0.000000");
}

TEST_F(UsagePlanDiffTest, DerivedStateFollowsDeletesUpdatesAndReplaces) {
  use_time_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  fill_random(7, 2000);
  // A prune that removes proxy rows whose session copies stay, a cost completion, a replace of
  // a proxy row by a session row, and a change of status that stops a proxy row counting.
  exec("DELETE FROM proxy_request_logs WHERE created_at < ?1", {kSpringChange - kD});
  exec("UPDATE proxy_request_logs SET total_cost_usd = '0.123456' WHERE rowid % 7 = 0");
  exec("UPDATE proxy_request_logs SET status_code = 503 WHERE rowid % 11 = 0");
  exec(
      "INSERT OR REPLACE INTO proxy_request_logs (request_id, provider_id, app_type, model, "
      "input_tokens, output_tokens, latency_ms, status_code, created_at, data_source) SELECT "
      "request_id, provider_id, app_type, model, input_tokens, output_tokens, latency_ms, 200, "
      "created_at + 30, 'session_log' FROM proxy_request_logs WHERE rowid % 13 = 0");
  expect_all_agree();

  // What the triggers kept equals a rebuild from the log alone.
  expect_derived_state_of_a_rebuild();
}

// The insert triggers hand each row on to the upkeep as stored: values the columns' affinity
// leaves in another storage class (real times and tokens, text counts, a blob model) count as a
// rebuild from the log counts them, for session, counting proxy and other rows alike.
TEST_F(UsagePlanDiffTest, RowsKeptInOtherStorageClassesAreCountedAsARebuildCountsThem) {
  fill_random(23, 300);
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
      "output_tokens, cache_read_tokens, cache_creation_tokens, total_cost_usd, latency_ms, "
      "first_token_ms, status_code, created_at, data_source) VALUES "
      "('odd-p1', 'prov-a', 'claude', 'claude-sonnet-4-5', 120.5, '40', 7, 0, 0.25, 900.75, "
      "150.5, '200', 1774746000.5, 'proxy'), "
      "('odd-s1', '_session', 'claude', 'claude-sonnet-4-5', 120.5, '40', 7, 0, '0.25', 900, "
      "150.5, 200, 1774746030.5, 'session_log'), "
      "('odd-p2', 'prov-b', 'codex', x'6770742d35', '12abc', 3, 0, 0, 'abc', '1000', '88.0', "
      "201, '1774750000', 'proxy'), "
      "('odd-o1', 'prov-b', 'gemini', 'gemini-2.5-pro', 5, 5.5, 0, 0, 1, 10, -3.5, 500.0, "
      "1774750100, 'import')");
  // (The statistics refuse real token sums; the derived tables are compared alone.)
  expect_derived_state_of_a_rebuild();
}

// Rows inserted in one batch whose upkeep is settled at its end: proxy rows that cover older
// session rows, session rows covered by proxy rows of the same batch or older ones, failed
// rows, and proxy rows replacing imported ones; with the insert triggers kept or dropped for the
// batch, and the first-token times merged into the day tallies or left as pending additions
// (counted before and after they are folded in). A row written after the batch has its upkeep
// row by row again.
struct BatchCase {
  const char* name;
  UsageUpkeepOptions options;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchedUpkeepTest : public UsagePlanDiffTest,
                          public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchedUpkeepTest, LeavesWhatRowByRowUpkeepLeaves) {
  const UsageUpkeepOptions options = GetParam().options;
  use_time_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  fill_random(11, 1500);
  std::vector<LogRow> sessions;
  {
    auto guard = db().lock_conn();
    auto stmt = (*guard)->prepare(
        "SELECT request_id, app_type, model, input_tokens, output_tokens, cache_read_tokens, "
        "cache_creation_tokens, created_at, first_token_ms FROM proxy_request_logs WHERE "
        "data_source IN ('session_log', 'codex_session') ORDER BY rowid LIMIT 60");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->for_each([&](const Row& r) -> Status {
                      LogRow row;
                      row.request_id = TRY(r.get_text(0));
                      row.app_type = TRY(r.get_text(1));
                      row.model = TRY(r.get_text(2));
                      row.input = TRY(r.get_i64(3));
                      row.output = TRY(r.get_i64(4));
                      row.cache_read = TRY(r.get_i64(5));
                      row.cache_creation = TRY(r.get_i64(6));
                      row.created_at = TRY(r.get_i64(7));
                      row.first_token_ms = TRY(r.get_opt_i64(8));
                      sessions.push_back(std::move(row));
                      return {};
                    })
                    .has_value());
  }
  ASSERT_GE(sessions.size(), 40u);
  // A rolled-back batch leaves nothing behind.
  exec("BEGIN IMMEDIATE");
  {
    auto guard = db().lock_conn();
    auto begun = begin_batched_upkeep(**guard, options);
    ASSERT_TRUE(begun.has_value()) << begun.error().display();
  }
  exec("ROLLBACK");
  exec("BEGIN IMMEDIATE");
  UsageUpkeepBatch batch;
  {
    auto guard = db().lock_conn();
    auto begun = begin_batched_upkeep(**guard, options);
    ASSERT_TRUE(begun.has_value()) << begun.error().display();
    ASSERT_TRUE(begun->active);
    batch = *begun;
  }
  for (std::size_t i = 0; i < 40; ++i) {
    LogRow p = sessions[i];
    p.request_id = "batch-p" + std::to_string(i);
    p.data_source = "proxy";
    if (i % 6 == 2 && p.app_type == "claude") {
      p.app_type = "claude-desktop";  // counts Claude's session rows too
    }
    p.created_at += static_cast<std::int64_t>(i % 3) * 250;
    p.status = i % 5 == 0 ? 502 : 200;  // a failed proxy row counts nothing
    p.total_cost = "0.25";
    add_log(p);
    if (i == 20 && options.set_aside_insert_triggers) {
      // An update in the middle of a batch settles the rows so far first; the insert triggers
      // stay aside for the rest of it.
      auto guard = db().lock_conn();
      auto next = settle_batched_upkeep(**guard, batch);
      ASSERT_TRUE(next.has_value()) << next.error().display();
      ASSERT_TRUE(next->active);
      batch = *next;
      ASSERT_TRUE((*guard)
                      ->execute("UPDATE proxy_request_logs SET output_tokens = output_tokens + 3 "
                                "WHERE request_id = 'batch-p7'")
                      .has_value());
    }
    if (i % 4 == 1 && options.session_rows) {
      // A new session row the proxy row just written counts.
      LogRow s = p;
      s.request_id = "batch-s" + std::to_string(i);
      s.data_source = "session_log";
      s.app_type = p.app_type == "claude-desktop" ? "claude" : p.app_type;
      s.created_at += 7;
      add_log(s);
    }
  }
  exec(
      "INSERT OR REPLACE INTO proxy_request_logs (request_id, provider_id, app_type, model, "
      "input_tokens, output_tokens, latency_ms, first_token_ms, status_code, created_at, "
      "data_source) SELECT request_id, 'prov-a', app_type, model, input_tokens, output_tokens, "
      "latency_ms, 120, 200, created_at, 'proxy' FROM proxy_request_logs WHERE data_source = "
      "'gemini_session' ORDER BY rowid LIMIT 5");
  {
    auto guard = db().lock_conn();
    auto st = finish_batched_upkeep(**guard, batch);
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }
  exec("COMMIT");
  // After the batch, and after the rolled-back one: rows with their upkeep row by row.
  for (std::size_t i = 40; i < sessions.size(); ++i) {
    LogRow p = sessions[i];
    p.request_id = "after-p" + std::to_string(i);
    p.data_source = "proxy";
    p.total_cost = "0.5";
    add_log(p);
  }
  EXPECT_EQ(pending_day_additions() > 0, options.pending_day_tallies);
  expect_all_agree();
  if (options.pending_day_tallies) {
    const std::string unfolded = derived_state();
    {
      auto guard = db().lock_conn();
      auto st = fold_pending_day_tallies(**guard);
      ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    EXPECT_EQ(pending_day_additions(), 0);
    EXPECT_EQ(derived_state(), unfolded);
    expect_all_stats_agree();
  }
  expect_derived_state_of_a_rebuild();
}

INSTANTIATE_TEST_SUITE_P(
    Upkeep, BatchedUpkeepTest,
    ::testing::Values(BatchCase{"Plain", {}},
                      BatchCase{"PendingDayTallies", {.pending_day_tallies = true}},
                      BatchCase{"ProxyRowsOnly",
                                {.session_rows = false, .pending_day_tallies = true}},
                      BatchCase{"NarrowSessionProbe", {.narrow_session_probe = true}},
                      BatchCase{"NarrowSessionProbeProxyRowsOnly",
                                {.session_rows = false,
                                 .pending_day_tallies = true,
                                 .narrow_session_probe = true}},
                      BatchCase{"InsertTriggersSetAside", {.set_aside_insert_triggers = true}}),
    [](const auto& info) { return std::string(info.param.name); });

// Batches of one row each, as a writer keeping up with single requests makes them: their
// pending additions are folded into the day tallies on their own once they are many.
TEST_F(UsagePlanDiffTest, PendingDayAdditionsAreFoldedOnceMany) {
  fill_random(17, 300);
  for (int i = 0; i < 4200; ++i) {
    LogRow r;
    r.request_id = "one-" + std::to_string(i);
    r.app_type = i % 3 == 0 ? "codex" : "claude";
    r.model = i % 3 == 0 ? "gpt-5-codex" : "claude-sonnet-4-5";
    r.first_token_ms = (i * 7919) % 5000;
    r.created_at = kSpringChange - kD + (i % 4) * 40000;
    write_batch({r}, {.session_rows = false, .pending_day_tallies = true});
  }
  EXPECT_LT(pending_day_additions(), 200);
  expect_derived_state_of_a_rebuild();
}

// Pending additions stay in the file: reopened, its derived tables are current and not rebuilt,
// and the statistics still count the additions.
TEST_F(UsagePlanDiffTest, PendingDayAdditionsOutlastARestart) {
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "tallowby.db";
  auto opened = Database::init({.file = file, .watch_connection = false});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  db_ = std::move(*opened);
  use_time_zone("NPT-5:45");
  fill_random(19, 800);
  std::vector<LogRow> batch;
  for (int i = 0; i < 30; ++i) {
    LogRow r;
    r.request_id = "pending-" + std::to_string(i);
    r.first_token_ms = 40 * (i % 9);
    r.created_at = kSpringChange + i * 3000;
    batch.push_back(std::move(r));
  }
  write_batch(batch, {.pending_day_tallies = true});
  const std::int64_t pending = pending_day_additions();
  ASSERT_GT(pending, 0);
  const std::string before = derived_state();
  db_.reset();
  opened = Database::init({.file = file, .watch_connection = false});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  db_ = std::move(*opened);
  EXPECT_EQ(pending_day_additions(), pending);
  EXPECT_EQ(derived_state(), before);
  expect_all_stats_agree();
  expect_derived_state_of_a_rebuild();
}

// Files written by earlier layouts of the derived tables, each left with contents that no longer
// match the log: their derived tables are dropped and filled again from the log when opened.
struct OlderLayout {
  const char* name;
  std::vector<const char*> statements;
};

std::vector<OlderLayout> older_layouts() {
  return {
      {"BucketsWithoutSpeedSums",
       {"DROP TABLE usage_log_first_token_days", "DROP TABLE usage_log_first_tokens",
        "DROP TABLE usage_log_buckets",
        "CREATE TABLE usage_log_buckets (bucket_start INTEGER NOT NULL, app_type TEXT NOT NULL, "
        "provider_id TEXT NOT NULL, model TEXT NOT NULL, status_code INTEGER NOT NULL, "
        "request_count INTEGER NOT NULL, total_cost REAL NOT NULL, input_tokens INTEGER NOT "
        "NULL, output_tokens INTEGER NOT NULL, cache_creation_tokens INTEGER NOT NULL, "
        "cache_read_tokens INTEGER NOT NULL, pricing_model TEXT GENERATED ALWAYS AS (NULL) "
        "VIRTUAL, PRIMARY KEY (bucket_start, app_type, provider_id, model, status_code)) "
        "WITHOUT ROWID",
        "INSERT INTO usage_log_buckets SELECT created_at - created_at % 900, app_type, "
        "provider_id, model, status_code, COUNT(*), 0, 0, 0, 0, 0 FROM proxy_request_logs GROUP "
        "BY 1, 2, 3, 4, 5"}},
      // Quarter-hour first-token counts and no day tallies; the counts have lost rows.
      {"FirstTokenCountsWithoutDayTallies",
       {"DROP TABLE usage_log_first_token_days",
        "DELETE FROM usage_log_first_tokens WHERE first_token_ms % 100 = 0",
        "UPDATE usage_log_buckets SET latency_sum = 0"}},
      // Day tallies without pending additions or a layout version; the tallies have lost days.
      {"DayTalliesWithoutPendingAdditions",
       {"DROP TABLE usage_log_first_token_day_pending", "DROP TABLE usage_log_layout",
        "DELETE FROM usage_log_first_token_days WHERE bucket_start % (2 * 86400) = 0"}},
      // Another layout version over tables of the same names, with additions that are no longer
      // pending.
      {"OtherLayoutVersion",
       {"UPDATE usage_log_layout SET version = version + 1",
        "INSERT INTO usage_log_first_token_day_pending SELECT bucket_start, app_type, "
        "provider_id, model, is_proxy, first_token_ms, n FROM usage_log_first_tokens"}},
  };
}

class UsageOlderLayoutTest : public UsagePlanDiffTest,
                             public ::testing::WithParamInterface<OlderLayout> {};

TEST_P(UsageOlderLayoutTest, DerivedTablesAreRebuiltOnOpen) {
  use_time_zone("IST-5:30");
  fill_random(5, 600);
  for (const char* sql : GetParam().statements) {
    exec(sql);
  }
  {
    auto guard = db().lock_conn();
    auto st = ensure_usage_aggregates(**guard);
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }
  expect_derived_state_of_a_rebuild();
  expect_all_agree();
}

INSTANTIATE_TEST_SUITE_P(Layouts, UsageOlderLayoutTest, ::testing::ValuesIn(older_layouts()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsagePlanDiffTest, SqlExportLeavesTheDerivedTablesOut) {
  fill_random(3, 200);
  auto dump = export_sql_all(db());
  ASSERT_TRUE(dump.has_value()) << dump.error().display();
  EXPECT_NE(dump->find("proxy_request_logs"), std::string::npos);
  EXPECT_EQ(dump->find("usage_log_"), std::string::npos);
}

// One proxy row and one session row per case; `hidden` says whether the session row is left out.
struct DedupCase {
  const char* name;
  LogRow proxy;
  LogRow session;
  bool hidden;
};

LogRow proxy_row(std::string app = "claude") {
  LogRow r;
  r.request_id = "p";
  r.app_type = std::move(app);
  r.model = "claude-sonnet-4-5";
  r.input = 100;
  r.output = 20;
  r.cache_read = 5;
  r.cache_creation = 3;
  r.total_cost = "0.010000";
  r.created_at = kSpringChange;
  return r;
}

LogRow session_of(const LogRow& p, std::int64_t offset, std::string source = "session_log") {
  LogRow r = p;
  r.request_id = "s";
  r.app_type = p.app_type == "claude-desktop" ? "claude" : p.app_type;
  r.data_source = std::move(source);
  r.provider_id = "_session";
  r.created_at = p.created_at + offset;
  r.total_cost = "0.020000";
  return r;
}

template <class F>
DedupCase make_case(const char* name, bool hidden, F&& edit) {
  DedupCase c{name, proxy_row(), {}, hidden};
  c.session = session_of(c.proxy, 0);
  edit(c.proxy, c.session);
  return c;
}

std::vector<DedupCase> dedup_cases() {
  return {
      make_case("same second", true, [](LogRow&, LogRow&) {}),
      make_case("600 s later", true,
                [](LogRow& p, LogRow& s) { s.created_at = p.created_at + 600; }),
      make_case("600 s earlier", true,
                [](LogRow& p, LogRow& s) { s.created_at = p.created_at - 600; }),
      make_case("601 s later", false,
                [](LogRow& p, LogRow& s) { s.created_at = p.created_at + 601; }),
      make_case("601 s earlier", false,
                [](LogRow& p, LogRow& s) { s.created_at = p.created_at - 601; }),
      make_case("failed proxy row", false, [](LogRow& p, LogRow&) { p.status = 502; }),
      make_case("status 299 counts", true, [](LogRow& p, LogRow&) { p.status = 299; }),
      make_case("other output tokens", false, [](LogRow&, LogRow& s) { s.output = 21; }),
      make_case("desktop proxy covers claude session", true,
                [](LogRow& p, LogRow& s) {
                  p.app_type = "claude-desktop";
                  s.app_type = "claude";
                }),
      make_case("claude proxy does not cover desktop session", false,
                [](LogRow&, LogRow& s) { s.app_type = "claude-desktop"; }),
      make_case("other tool", false, [](LogRow&, LogRow& s) { s.app_type = "codex"; }),
      make_case("session source outside the list", false,
                [](LogRow&, LogRow& s) { s.data_source = "kimi_session"; }),
      make_case("codex session without cache creation", true,
                [](LogRow& p, LogRow& s) {
                  p.app_type = s.app_type = "codex";
                  p.model = s.model = "gpt-5-codex";
                  s.data_source = "codex_session";
                  s.cache_creation = 0;
                }),
      make_case("claude session without cache creation", false,
                [](LogRow&, LogRow& s) { s.cache_creation = 0; }),
      make_case("codex proxy without cache creation, fresh-input semantics", true,
                [](LogRow& p, LogRow& s) {
                  p.app_type = s.app_type = "codex";
                  p.model = s.model = "gpt-5-codex";
                  s.data_source = "codex_session";
                  p.cache_creation = 0;
                  s.cache_creation = 9;
                }),
      make_case("codex proxy without cache creation, other semantics", false,
                [](LogRow& p, LogRow& s) {
                  p.app_type = s.app_type = "codex";
                  p.model = s.model = "gpt-5-codex";
                  s.data_source = "codex_session";
                  p.cache_creation = 0;
                  p.semantics = 1;
                  s.cache_creation = 9;
                }),
      make_case("vendor prefix and case", true,
                [](LogRow&, LogRow& s) { s.model = " Anthropic/Claude-Sonnet-4-5 "; }),
      make_case("other model", false, [](LogRow&, LogRow& s) { s.model = "claude-opus-4-1"; }),
      make_case("unknown proxy model", true, [](LogRow& p, LogRow&) { p.model = " UNKNOWN"; }),
      make_case("unknown session model", true, [](LogRow&, LogRow& s) { s.model = "unknown"; }),
      make_case("request model matches", true,
                [](LogRow& p, LogRow&) {
                  p.model = "routed-model";
                  p.request_model = "x/claude-sonnet-4-5";
                }),
      make_case("request model of an imported proxy id", false,
                [](LogRow& p, LogRow&) {
                  p.request_id = "session:p";
                  p.model = "routed-model";
                  p.request_model = "claude-sonnet-4-5";
                }),
      make_case("empty models", false, [](LogRow& p, LogRow& s) { p.model = s.model = " "; }),
  };
}

TEST_F(UsagePlanDiffTest, DuplicateWindowEdges) {
  for (const DedupCase& c : dedup_cases()) {
    for (bool proxy_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (proxy_first ? ", proxy first" : ", session first"));
      exec("DELETE FROM proxy_request_logs");
      add_log(proxy_first ? c.proxy : c.session);
      add_log(proxy_first ? c.session : c.proxy);
      const std::int64_t want = c.hidden ? 1 : 2;
      for (const UsageRange& r :
           {UsageRange{}, UsageRange{kSpringChange - 1000, kSpringChange + 1000}}) {
        auto fast = get_usage_summary(db(), r, {});
        ASSERT_TRUE(fast.has_value()) << fast.error().display();
        EXPECT_EQ(fast->total_requests, want);
        expect_summaries_agree(r, {});
      }
      reset_count();
      auto page = get_request_logs(db(), {}, 0, 10);
      ASSERT_TRUE(page.has_value()) << page.error().display();
      EXPECT_EQ(page->total, want);
      EXPECT_EQ(page->data.size(), static_cast<std::size_t>(want));
      expect_pages_agree({});
      // Removing the proxy row brings the session row back.
      exec("DELETE FROM proxy_request_logs WHERE request_id = ?1", {c.proxy.request_id});
      auto after = get_usage_summary(db(), {}, {});
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->total_requests, 1);
      EXPECT_EQ(after->total_cost, "0.020000");
    }
  }
}

// A batch's probe for older session rows finds the same matches plain and narrowed to the
// (tool, source) pairs that have rows: each edge case with its session row written first and its
// proxy row in a batch of its own, alone or beside a counting row of another tool.
TEST_F(UsagePlanDiffTest, NarrowedSessionProbeFindsWhatThePlainOneFinds) {
  for (const DedupCase& c : dedup_cases()) {
    for (bool narrow : {false, true}) {
      for (bool beside : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (narrow ? ", narrowed" : ", plain") +
                     (beside ? ", beside a gemini row" : ""));
        exec("DELETE FROM proxy_request_logs");
        add_log(c.session);
        std::vector<LogRow> batch = {c.proxy};
        if (beside) {
          LogRow other = proxy_row("gemini");
          other.request_id = "p-gemini";
          batch.push_back(other);
        }
        write_batch(batch, {.session_rows = false, .narrow_session_probe = narrow});
        auto summary = get_usage_summary(db(), {}, {});
        ASSERT_TRUE(summary.has_value()) << summary.error().display();
        EXPECT_EQ(summary->total_requests, (c.hidden ? 1 : 2) + (beside ? 1 : 0));
        expect_derived_state_of_a_rebuild();
      }
    }
  }
}

TEST_F(UsagePlanDiffTest, SessionRowStaysHiddenWhileAnyMatchingProxyRowRemains) {
  LogRow p1 = proxy_row();
  LogRow p2 = proxy_row();
  p2.request_id = "p2";
  p2.created_at += 500;
  add_log(p1);
  add_log(p2);
  add_log(session_of(p1, 300));
  auto count = [&] { return get_usage_summary(db(), {}, {})->total_requests; };
  EXPECT_EQ(count(), 2);
  exec("DELETE FROM proxy_request_logs WHERE request_id = 'p'");
  EXPECT_EQ(count(), 1);
  exec("DELETE FROM proxy_request_logs WHERE request_id = 'p2'");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(get_usage_summary(db(), {}, {})->total_cost, "0.020000");
}

}  // namespace
}  // namespace tallowby::database
