// Subscription quota records: reading rules, failure texts and the written form.

#include "models/quota_records.hpp"
#include "record_cases.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tallowby::models {
namespace {

using testing::Case;
using testing::text_read_error;

constexpr const char* kMinimal =
    R"({"tool":"claude","credentialStatus":"valid","success":true,"tiers":[]})";

TEST(SubscriptionQuotaRecord, ReadRules) {
  const Case cases[] = {
      {kMinimal, ""},
      {R"({"tool":"c","credentialStatus":"expired","success":false,"tiers":[],"future":[1,{}]})",
       ""},
      {R"({"tool":"c","credentialStatus":"valid","success":true})", "missing field `tiers`"},
      {R"({"tool":"c","credentialStatus":"Valid","success":true,"tiers":[]})",
       "unknown variant `Valid`, expected one of `valid`, `expired`, `refresh_pending`, "
       "`not_found`, `parse_error`"},
      {R"({"tool":"c","tool":"d","credentialStatus":"valid","success":true,"tiers":[]})",
       "duplicate field `tool`"},
      {R"({"tool":"c","credentialStatus":"valid","success":true,"tiers":[],"queriedAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"("x")", "invalid type: string \"x\", expected struct SubscriptionQuota"},
      {R"(["c","valid",null,true])",
       "invalid length 4, expected struct SubscriptionQuota with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_read_error<SubscriptionQuota>(c.input), c.error);
  }
}

TEST(SubscriptionQuotaRecord, NestedRecordRules) {
  const struct {
    const char* input;
    const char* error;
  } tiers[] = {
      {R"({"name":"five_hour","utilization":12.5,"resetsAt":null})", ""},
      {R"({"name":"five_hour","utilization":null})", "invalid type: null, expected f64"},
      {R"({"name":"five_hour"})", "missing field `utilization`"},
      {R"(["five_hour"])", "invalid length 1, expected struct QuotaTier with 5 elements"},
  };
  for (const auto& c : tiers) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_read_error<QuotaTier>(c.input), c.error);
  }
  EXPECT_EQ(text_read_error<ResetCredits>("[]"),
            "invalid length 0, expected struct ResetCredits with 1 element");
  EXPECT_EQ(text_read_error<ExtraUsage>("{}"), "missing field `isEnabled`");
  EXPECT_EQ(text_read_error<ExtraUsage>("true"),
            "invalid type: boolean `true`, expected struct ExtraUsage");
}

TEST(SubscriptionQuotaRecord, AbsentOptionalsWriteAsNullOrNothing) {
  auto q = from_text<SubscriptionQuota>(
      R"({"tool":"claude","credentialStatus":"refresh_pending","success":true,)"
      R"("tiers":[{"name":"five_hour","utilization":40,"resetsAt":null,"x":1}],"future":2})");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_FALSE(q->queried_at);
  EXPECT_FALSE(q->tiers[0].resets_at);
  EXPECT_EQ(to_compact(*q),
            R"({"tool":"claude","credentialStatus":"refresh_pending","credentialMessage":null,)"
            R"("success":true,"tiers":[{"name":"five_hour","utilization":40.0,"resetsAt":null}],)"
            R"("extraUsage":null,"error":null,"queriedAt":null})");
}

TEST(SubscriptionQuotaRecord, FullRecordRoundTrips) {
  SubscriptionQuota q;
  q.tool = "codex";
  q.credential_status = CredentialStatus::ParseError;
  q.credential_message = "bad file";
  q.success = false;
  q.tiers = {{"seven_day", 99.5, "2025-01-01T00:00:00Z", 1.25, 20.0}};
  q.extra_usage = ExtraUsage{true, 100.0, 12.0, 0.12, "USD"};
  q.reset_credits = ResetCredits{{std::nullopt, "2025-02-01"}};
  q.credits_balance = 3.5;
  q.plan_name = "pro";
  q.error = "oops";
  q.queried_at = -42;
  const auto text = to_compact(q);
  EXPECT_NE(text.find(R"("resetCredits":{"expiresAt":[null,"2025-02-01"]})"), std::string::npos);
  auto back = from_text<SubscriptionQuota>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, q);
  auto pretty = from_text<SubscriptionQuota>(to_pretty(q));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, q);
}

TEST(SubscriptionQuotaRecord, NonFiniteNumbersWriteAsNull) {
  QuotaTier t{"credits", std::numeric_limits<double>::infinity(), std::nullopt,
              std::numeric_limits<double>::quiet_NaN(), std::nullopt};
  EXPECT_EQ(to_compact(t),
            R"({"name":"credits","utilization":null,"resetsAt":null,"usedValueUsd":null})");
}

}  // namespace
}  // namespace tallowby::models
