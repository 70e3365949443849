// Codex quota protection: the decision and its message, the freshness of stored snapshots and
// the snapshot read from a subscription quota.

#include "proxy/codex_quota_protection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallowby::proxy {
namespace {

// The five-hour value comes first and the weekly one second. Both are whole percentages of the
// same type, so swapped arguments would compile without a warning.
settings::CodexQuotaProtection thresholds(std::uint8_t five_hour, std::uint8_t weekly) {
  settings::CodexQuotaProtection q;
  q.five_hour_threshold = five_hour;
  q.weekly_threshold = weekly;
  return q;
}

// A window without a value stays unset, meaning unknown rather than zero. Both windows share the
// one reset time, and tests that depend on age overwrite observed_at.
CodexRateLimitSnapshot usage(std::optional<double> five_hour, std::optional<double> weekly,
                             std::optional<std::int64_t> resets_at = std::nullopt) {
  CodexRateLimitSnapshot s;
  s.observed_at = 1'000'000;
  if (five_hour) {
    s.five_hour = CodexWindowUsage{resets_at, *five_hour};
  }
  if (weekly) {
    s.weekly = CodexWindowUsage{resets_at, *weekly};
  }
  return s;
}

TEST(CodexQuotaDecision, RefusesAtOrAboveEitherThreshold) {
  struct Case {
    const char* name;
    CodexRateLimitSnapshot snapshot;
    settings::CodexQuotaProtection protection;
    bool refused;
  };
  // The limit is inclusive: 98.0 at 98 is refused and 97.99 is not, so readings are compared
  // unrounded. Either window is enough by itself. NaN fails any such comparison and an unknown
  // window is skipped, so neither refuses even at the lowest threshold used here.
  const Case cases[] = {
      {"weekly 98.0 at 98", usage(std::nullopt, 98.0), thresholds(95, 98), true},
      {"weekly 97.99 at 98", usage(std::nullopt, 97.99), thresholds(95, 98), false},
      {"weekly 99 at 98", usage(10, 99), thresholds(95, 98), true},
      {"five hours at 1", usage(1, std::nullopt), thresholds(1, 99), true},
      {"five hours 0.5 at 1", usage(0.5, std::nullopt), thresholds(1, 99), false},
      {"weekly 100 at 99", usage(std::nullopt, 100), thresholds(95, 99), true},
      {"NaN is never over", usage(std::nan(""), std::nan("")), thresholds(1, 1), false},
      {"nothing known", usage(std::nullopt, std::nullopt), thresholds(1, 1), false},
  };
  for (const Case& c : cases) {
    // The result is empty when the request may go on and holds the error to return when it may
    // not.
    auto refused = decide_codex_quota_protection(c.snapshot, c.protection);
    EXPECT_EQ(refused.has_value(), c.refused) << c.name;
    if (refused) {
      EXPECT_EQ(refused->kind, ProxyErrorKind::CodexQuotaProtected) << c.name;
    }
  }
}

TEST(CodexQuotaDecision, BothWindowsOverGiveTwoLinesFiveHoursFirst) {
  // 2026-05-01T12:00:00Z.
  auto refused = decide_codex_quota_protection(usage(96.5, 99.0, 1777636800), thresholds(95, 98));
  ASSERT_TRUE(refused);
  // Usage is printed with two decimals and the threshold as a whole number, so 96.5 against 95
  // reads 96.50% ≥ 95%. The message contains the windows' non-ASCII text, so the comparison is of
  // its bytes.
  EXPECT_TRUE(refused->message.starts_with(
      "五小时 (5h): 96.50% ≥ 95%（重置 / reset: 2026-05-01T12:00:00+00:00）; 每周 (weekly): "
      "99.00% ≥ 98%（重置 / reset: 2026-05-01T12:00:00+00:00）。已暂停新的官方请求"))
      << refused->message;
  EXPECT_TRUE(
      refused->message.ends_with("turn on \"Pause the official login\" and restart Codex.)"));
  // Without a reset time, or one the calendar cannot show.
  for (std::optional<std::int64_t> at :
       {std::optional<std::int64_t>(), std::optional(std::numeric_limits<std::int64_t>::max())}) {
    // The largest 64-bit value lies beyond any date that can be formatted. It has to give the same
    // "unknown" text as a missing reset time instead of failing or printing a wrong date.
    auto line = decide_codex_quota_protection(usage(std::nullopt, 98, at), thresholds(95, 98));
    ASSERT_TRUE(line);
    EXPECT_TRUE(
        line->message.starts_with("每周 (weekly): 98.00% ≥ 98%（重置 / reset: 未知 / unknown）。"))
        << line->message;
  }
}

TEST(CodexQuotaStore, ReadingsStayFreshFor299SecondsUntilAWindowResets) {
  CodexRateLimitCache store;
  const std::int64_t t = 2'000'000;
  CodexRateLimitSnapshot s = usage(50, 50);
  s.observed_at = t;
  store.remember("k", s);
  // A reading counts as fresh while its age is below 300 seconds, so 299 passes and 300 does not.
  EXPECT_TRUE(lookup_fresh_codex_snapshot(store, "k", t + 299));
  EXPECT_FALSE(lookup_fresh_codex_snapshot(store, "k", t + 300));
  EXPECT_FALSE(lookup_fresh_codex_snapshot(store, "other", t));
  // A stale entry stays stored.
  EXPECT_TRUE(store.get("k"));

  // Taken a minute ago, its five-hour window reset a second ago.
  CodexRateLimitSnapshot reset = usage(50, std::nullopt, t + 59);
  // At most 60 seconds old in the checks below, this reading is well within the age limit. Only
  // the window's reset at t + 59 can make it stale: it is fresh at t + 58 and no longer at t + 60.
  reset.observed_at = t;
  store.remember("r", reset);
  EXPECT_TRUE(lookup_fresh_codex_snapshot(store, "r", t + 58));
  EXPECT_FALSE(lookup_fresh_codex_snapshot(store, "r", t + 60));
}

TEST(CodexQuotaStore, AFreshStoredReadingWinsOverALateQueryResult) {
  CodexRateLimitCache store;
  const std::int64_t t = 3'000'000;
  CodexRateLimitSnapshot stored = usage(99, std::nullopt);
  stored.observed_at = t;
  store.remember("k", stored);
  // Has no windows at all, so an empty five-hour window marks this reading and a value of 99 marks
  // the stored one.
  CodexRateLimitSnapshot late;
  late.observed_at = t + 10;
  // The stored reading is 10 seconds old and still fresh, so it is returned and the late result is
  // not stored over it.
  EXPECT_EQ(record_or_reuse_codex_snapshot(store, "k", late, t + 10).five_hour->used_percent, 99);
  // Once stale, the new reading is stored and answered.
  auto now = record_or_reuse_codex_snapshot(store, "k", late, t + 300);
  EXPECT_FALSE(now.five_hour);
  EXPECT_FALSE(store.get("k")->five_hour);
  // The 257th account evicts the one observed earliest.
  CodexRateLimitCache full;
  // The accounts are observed one second apart, from t for a0 to t + 255 for a255, which makes a0
  // the single earliest and fills the store to its limit of 256.
  for (int i = 0; i < 256; ++i) {
    CodexRateLimitSnapshot s;
    s.observed_at = t + i;
    full.remember("a" + std::to_string(i), s);
  }
  CodexRateLimitSnapshot newest;
  newest.observed_at = t + 500;
  record_or_reuse_codex_snapshot(full, "a256", newest, t + 500);
  // Adding a256 keeps the size at 256. a0 is gone and a1, the next earliest, remains, so only one
  // entry was evicted.
  EXPECT_EQ(full.size(), 256u);
  EXPECT_FALSE(full.get("a0"));
  EXPECT_TRUE(full.get("a1"));
}

TEST(CodexQuotaFromSubscription, ReadsTheFiveHourAndWeeklyTiers) {
  auto tier = [](std::string name, double utilization, std::optional<std::string> resets) {
    models::QuotaTier t;
    t.name = std::move(name);
    t.utilization = utilization;
    t.resets_at = std::move(resets);
    return t;
  };
  models::SubscriptionQuota quota;
  quota.success = true;
  // weekly_limit is read as the weekly window too. The tier for a single model, seven_day_opus,
  // must be ignored: it comes last, so if it counted, the weekly usage would be 99 and not 40.
  quota.tiers = {tier("five_hour", 12.5, "2026-05-01T12:00:00Z"),
                 tier("weekly_limit", 40, "not a date"), tier("seven_day_opus", 99, std::nullopt)};
  CodexRateLimitSnapshot s = codex_snapshot_from_quota(quota, 77);
  EXPECT_EQ(s.observed_at, 77);
  ASSERT_TRUE(s.five_hour && s.weekly);
  EXPECT_EQ(s.five_hour->used_percent, 12.5);
  EXPECT_EQ(s.five_hour->resets_at, 1777636800);
  EXPECT_EQ(s.weekly->used_percent, 40);
  // A reset date that cannot be parsed only loses the reset time; the usage read beside it is
  // kept.
  EXPECT_FALSE(s.weekly->resets_at);

  // A later tier replaces an earlier one; negative and infinite readings are ignored.
  quota.tiers = {tier("seven_day", 10, std::nullopt), tier("seven_day", 20, std::nullopt),
                 tier("five_hour", -1, std::nullopt),
                 tier("five_hour", std::numeric_limits<double>::infinity(), std::nullopt)};
  s = codex_snapshot_from_quota(quota, 0);
  // Both five-hour tiers are unusable, so the window stays unknown. The 12.5 from the first quota
  // is not carried over, since the snapshot is built anew from the tiers given.
  EXPECT_FALSE(s.five_hour);
  ASSERT_TRUE(s.weekly);
  EXPECT_EQ(s.weekly->used_percent, 20);
}

// The last two names are one letter too long and one too short, so the whole name must match and a
// shared beginning is not enough.
TEST(CodexAutoReviewModel, IsRecognisedInAnyCase) {
  EXPECT_TRUE(is_codex_auto_review_model("codex-auto-review"));
  EXPECT_TRUE(is_codex_auto_review_model("CODEX-Auto-Review"));
  EXPECT_FALSE(is_codex_auto_review_model("codex-auto-reviews"));
  EXPECT_FALSE(is_codex_auto_review_model("codex-auto-revie"));
}

}  // namespace
}  // namespace tallowby::proxy
