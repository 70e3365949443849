#include <gtest/gtest.h>

#include "core/json_expiry.hpp"
#include "models/record_impl.hpp"
#include "proxy/rate_limit_headers.hpp"
#include "services/subscription/grok.hpp"
#include "services/subscription/queries.hpp"
#include "services/subscription/quota.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::subscription {
namespace {

using models::CredentialStatus;
using testing::http_answer;
using testing::MockAnswer;

std::vector<std::string> tier_names(const models::SubscriptionQuota& q) {
  std::vector<std::string> out;
  for (const auto& t : q.tiers) {
    out.push_back(t.name);
  }
  return out;
}

// ---- records ---------------------------------------------------------------------------------

TEST(QuotaRecords, TheTwoRecordsMadeWithoutAnAnswer) {
  const json::Value empty = models::to_value(subscription_quota_empty("kimi"));
  EXPECT_EQ(json::dump_compact(empty),
            R"({"tool":"kimi","credentialStatus":"not_found","credentialMessage":null,)"
            R"("success":false,"tiers":[],"extraUsage":null,"error":null,"queriedAt":null})");
  const auto status = subscription_quota_with_status("claude", CredentialStatus::Expired, "why");
  EXPECT_EQ(status.credential_message, "why");
  EXPECT_EQ(status.error, "why");
  EXPECT_TRUE(status.queried_at.has_value());
}

TEST(QuotaRecords, PlanNames) {
  const std::pair<const char*, std::optional<std::string>> codex[] = {
      {"Plus", "Plus"},
      {" plus ", "Plus"},
      {"PLUS", "Plus"},
      {"enterprise_edu", "Enterprise"},
      {"k12_teacher-plan", "K12 Teacher Plan"},
      {"unknown", std::nullopt},
      {"   ", std::nullopt},
      {"business", "Enterprise"},
      {"team", "Business"},
      {"pro", "Pro 200"},
  };
  for (const auto& [code, name] : codex) {
    EXPECT_EQ(codex_plan_display_name(code), name) << code;
  }
  EXPECT_EQ(title_case_words("super-duper_grok  plan"), "Super Duper Grok Plan");
  EXPECT_EQ(claude_identity_account_uuid("a:b:c"), "a");
  EXPECT_EQ(claude_identity_account_uuid(":b"), "");
  EXPECT_EQ(claude_identity_account_uuid("abc"), "abc");
}

TEST(QuotaRecords, ClaudeAccountQuotaKeepsAPlanOnlyWithASubscriptionType) {
  const auto quota = subscription_quota_empty("claude");
  EXPECT_FALSE(build_claude_account_quota(quota, ClaudeAccountPlan{std::nullopt, "tier"}).plan);
  const auto with = build_claude_account_quota(quota, ClaudeAccountPlan{"max", std::nullopt});
  const json::Value j = claude_account_quota_json(with);
  EXPECT_EQ(json::dump_compact(j["plan"]), R"({"subscriptionType":"max","rateLimitTier":null})");
  EXPECT_EQ(j["tool"], "claude");
}

TEST(QuotaRecords, ClaudeAccountQuotaJsonPutsThePlanLastAndLeavesItOutWhenAbsent) {
  const auto quota = subscription_quota_empty("claude");
  const std::string base = json::dump_compact(models::to_value(quota));
  EXPECT_EQ(json::dump_compact(claude_account_quota_json(build_claude_account_quota(quota, {}))),
            base);
  const auto with = build_claude_account_quota(quota, ClaudeAccountPlan{"pro", "tier-1"});
  EXPECT_EQ(with.quota, quota);
  EXPECT_EQ(json::dump_compact(claude_account_quota_json(with)),
            base.substr(0, base.size() - 1) +
                R"(,"plan":{"subscriptionType":"pro","rateLimitTier":"tier-1"}})");
}

// The expiry rule against a fixed now (2025-01-01T00:00:00Z); the credentials reader's
// `claude_credentials_time_expired` applies it with the current second.
TEST(QuotaRecords, ClaudeCredentialsTimeExpiry) {
  constexpr std::int64_t kNow = 1'735'689'600;
  struct Case {
    const char* value;
    bool expired;
  };
  const Case cases[] = {
      {R"("2025-01-01T05:00:00+06:00")", true},   // the instant, not the clock reading
      {R"("2024-12-31T20:00:00-05:00")", false},  // clock reading past, instant later
      {R"("2024-12-31T23:59:59")", true},         // no offset: UTC
      {R"("2024-12-31T23:59:59.5")", true},
      {R"("2025-01-01T00:00:00")", false},  // equal to now
      {R"("2025-01-01T00:00:00.999Z")", false},
      {R"("2024-12-31")", false},
      {R"("yesterday")", false},
      {"1735689599", true},
      {"1735689600", false},
      {"1735689599000", true},  // milliseconds
      {"1000000000000", false},  // still seconds: far ahead
      {"1000000000001", true},  // milliseconds: September 2001
      {"-1", false},
      {"1.5", false},
      {"null", false},
      {"true", false},
      {"[1]", false},
      {R"({"at":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json_expiry_passed(*json::parse(c.value), kNow), c.expired) << c.value;
  }
  EXPECT_TRUE(claude_credentials_time_expired(*json::parse(R"("2001-09-09T01:46:40Z")")));
  EXPECT_TRUE(claude_credentials_time_expired(*json::parse("1000000000001")));
  EXPECT_FALSE(claude_credentials_time_expired(*json::parse("1000000000000")));
  EXPECT_FALSE(claude_credentials_time_expired(*json::parse(R"("9999-12-31T23:59:59")")));
}

TEST(QuotaRecords, ClaudeIdentityAccountUuidIsAViewOfTheKey) {
  const std::string key = "acc:org:x";
  const std::string_view got = claude_identity_account_uuid(key);
  EXPECT_EQ(got, "acc");
  EXPECT_EQ(got.data(), key.data());
  EXPECT_EQ(claude_identity_account_uuid(""), "");
}

// ---- Claude ----------------------------------------------------------------------------------

TEST(ClaudeUsage, WindowsAreRankedLimitsReplaceAndExtraUsageIsCopied) {
  const auto answer = json::parse(R"({
    "seven_day_opus": {"utilization": 10, "resets_at": "r1"},
    "five_hour": {"utilization": 20},
    "custom_a": {"utilization": 1},
    "seven_day": {"utilization": null},
    "custom_b": {"utilization": 2},
    "limits": [
      {"kind": "weekly_scoped", "group": "weekly", "scope": {"model": {"display_name": " Opus "}},
       "percent": -1},
      {"kind": "weekly_scoped", "group": "weekly", "scope": {"model": {"display_name": " Opus "}},
       "percent": 55, "resets_at": "r2"},
      {"kind": "weekly_scoped", "group": "weekly", "scope": {"model": {"display_name": "opus"}},
       "percent": 99},
      {"kind": "weekly_scoped", "group": "weekly",
       "scope": {"surface": "x", "model": {"display_name": "sonnet"}}, "percent": 5}
    ],
    "extra_usage": {"monthly_limit": 100, "currency": "USD"}
  })")
                          .value();
  const auto q = claude_usage_to_quota(answer);
  EXPECT_TRUE(q.success);
  EXPECT_EQ(tier_names(q),
            (std::vector<std::string>{"five_hour", "seven_day_opus", "custom_a", "custom_b"}));
  EXPECT_EQ(q.tiers[1].utilization, 55);
  EXPECT_EQ(q.tiers[1].resets_at, "r2");
  ASSERT_TRUE(q.extra_usage);
  EXPECT_FALSE(q.extra_usage->is_enabled);
  EXPECT_EQ(q.extra_usage->monthly_limit, 100);
  EXPECT_EQ(q.extra_usage->currency, "USD");
}

TEST(ClaudeUsage, ACachedSnapshotAnswersUpTo645SecondsOld) {
  const auto failed = subscription_quota_with_status("claude", CredentialStatus::Expired, "x");
  const std::int64_t now = 10'000'000;
  const auto snapshot = [&](std::int64_t age) {
    return tools::claude_code::CachedClaudeUsage{
        .utilization = json::parse(R"({"five_hour":{"utilization":3}})").value(),
        .fetched_at_ms = now - age};
  };
  const auto used = merge_cached_claude_usage(failed, snapshot(645000), now);
  EXPECT_TRUE(used.success);
  EXPECT_EQ(used.queried_at, now - 645000);
  EXPECT_FALSE(merge_cached_claude_usage(failed, snapshot(645001), now).success);
  EXPECT_FALSE(merge_cached_claude_usage(failed, std::nullopt, now).success);
}

class ClaudeQueryTest : public testing::VendorTest {};

TEST_F(ClaudeQueryTest, AValidTokenAsksTheUsageEndpoint) {
  write(home_ / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"tok"}})");
  mock_.route("/api/oauth/usage", http_answer(200, "OK", R"({"five_hour":{"utilization":7}})"));
  const auto e = env();
  auto q = run(query_subscription_quota(e, "claude"));
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->success);
  EXPECT_EQ(tier_names(*q), std::vector<std::string>{"five_hour"});
  const auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
}

TEST_F(ClaudeQueryTest, ARefusedTokenFallsBackOnAFreshSnapshotOnly) {
  write(home_ / ".claude" / ".credentials.json",
        R"({"claudeAiOauth":{"accessToken":"tok","expiresAt":1000}})");
  mock_.route("/api/oauth/usage", http_answer(401, "Unauthorized", ""));
  const auto e = env();
  auto refused = run(query_subscription_quota(e, "claude"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->credential_status, CredentialStatus::Expired);
  EXPECT_EQ(refused->error, "OAuth token has expired");

  const std::int64_t fetched = core::now_unix_millis() - 600'000;
  write(
      home_ / ".claude.json",
      R"({"oauthAccount":{"accountUuid":"acc-1"},"cachedUsageUtilization":{"accountUuid":"acc-1",)"
      R"("fetchedAtMs":)" +
          std::to_string(fetched) + R"(,"utilization":{"seven_day":{"utilization":40}}}})");
  auto cached = run(query_subscription_quota(e, "claude"));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->success);
  EXPECT_EQ(cached->queried_at, fetched);
  EXPECT_EQ(tier_names(*cached), std::vector<std::string>{"seven_day"});

  auto moved = e;
  moved.claude_dir_overridden = true;
  EXPECT_FALSE(run(query_subscription_quota(moved, "claude"))->success);
}

TEST_F(ClaudeQueryTest, UnknownToolIdsGiveTheEmptyRecord) {
  const auto e = env();
  for (const char* tool : {"Claude", "kimi"}) {
    auto q = run(query_subscription_quota(e, tool));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->tool, tool);
    EXPECT_EQ(q->credential_status, CredentialStatus::NotFound);
    EXPECT_EQ(q->queried_at, std::nullopt);
  }
  EXPECT_TRUE(mock_.seen().empty());
}

// ---- Gemini ----------------------------------------------------------------------------------

TEST(GeminiQuota, BucketsAndTheirOrder) {
  const auto tiers = gemini_quota_tiers(R"({"buckets":[
      {"modelId":"gemini-2.5-flash-lite","remainingFraction":0.5},
      {"modelId":"custom-model"},
      {"modelId":"gemini-2.5-pro","remainingFraction":0.4,"resetTime":"a"},
      {"modelId":"gemini-1.5-pro","remainingFraction":0.2,"resetTime":"b"},
      {"modelId":"gemini-3-pro","remainingFraction":0.1},
      {"modelId":"gemini-flash","remainingFraction":7}
  ]})")
                         .value();
  ASSERT_EQ(tiers.size(), 4u);
  EXPECT_EQ(tiers[0].name, "gemini_pro");
  EXPECT_NEAR(tiers[0].utilization, 90, 1e-9);
  EXPECT_EQ(tiers[0].resets_at, "b");  // the winner without a reset time keeps the stored one
  EXPECT_EQ(tiers[1].name, "gemini_flash");
  EXPECT_EQ(tiers[1].utilization, 0);
  EXPECT_EQ(tiers[2].name, "gemini_flash_lite");
  EXPECT_EQ(tiers[3].name, "custom-model");
  EXPECT_EQ(tiers[3].utilization, 0);
}

TEST(GeminiQuota, TierOrderIsAStableSortByRank) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"the three families first",
       {"gemini_flash_lite", "other", "gemini_pro", "gemini_flash"},
       {"gemini_pro", "gemini_flash", "gemini_flash_lite", "other"}},
      {"unknown names and letter case keep their order",
       {"zeta", "Gemini_Pro", "alpha", "gemini_pro"},
       {"gemini_pro", "zeta", "Gemini_Pro", "alpha"}},
      {"a long list sorts the same way",
       {"u1", "u2", "gemini_flash", "u3", "u4", "u5", "u6", "u7", "u8", "u9", "u10", "u11", "u12",
        "u13", "u14", "u15", "u16", "u17", "gemini_pro", "u18"},
       {"gemini_pro", "gemini_flash", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9", "u10",
        "u11", "u12", "u13", "u14", "u15", "u16", "u17", "u18"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<models::QuotaTier> tiers;
    for (const auto& name : c.in) {
      tiers.push_back({.name = name});
    }
    sort_gemini_tiers(tiers);
    std::vector<std::string> names;
    for (const auto& t : tiers) {
      names.push_back(t.name);
    }
    EXPECT_EQ(names, c.out);
  }
}

TEST(GeminiQuota, PlanNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"paidTier":{"id":"g1-ultra-tier","name":"Google AI Ultra"}})", "AI Ultra 20x"},
      {R"({"paidTier":{"id":"g1-ultra-tier","name":"Ultra 20x"}})", "Ultra 20x"},
      {R"({"paidTier":{"id":"g1-ultra-lite-tier","name":"Ultra"}})", "Ultra 5x"},
      {R"({"currentTier":{"id":"free-tier"}})", "Free"},
      {R"({"currentTier":{"id":"standard-tier"}})", "Paid"},
      {R"({"currentTier":{"id":"x","name":" Google AI Pro "}})", "AI Pro"},
      {R"({"currentTier":{"name":"n"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, name] : cases) {
    EXPECT_EQ(code_assist_plan_name(body), name) << body;
  }
}

class GeminiQueryTest : public testing::VendorTest {
 protected:
  void expired_login() {
    write(home_ / ".gemini" / "oauth_creds.json",
          R"({"access_token":"old","refresh_token":"rt","expiry_date":1000})");
  }
};

TEST_F(GeminiQueryTest, AFailedRenewalAndARefusedOldTokenGiveTheReadersReason) {
  expired_login();
  mock_.route("/token", http_answer(400, "Bad Request", "{}"));
  mock_.route("/v1internal:loadCodeAssist", http_answer(401, "Unauthorized", ""));
  const auto e = env();
  auto q = run(query_subscription_quota(e, "gemini"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->credential_status, CredentialStatus::Expired);
  EXPECT_EQ(q->error, "Gemini access token has expired");
  const auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The installed-app client comes from the configured origins, not from the code.
  EXPECT_EQ(
      seen[0].body,
      "client_id=test-client&client_secret=test-secret&refresh_token=rt&grant_type=refresh_token");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer old");
}

TEST_F(GeminiQueryTest, ARenewedTokenIsUsedForTheQueryAndItsRefusalIsShown) {
  expired_login();
  mock_.route("/token", http_answer(200, "OK", R"({"access_token":"new"})"));
  mock_.route("/v1internal:loadCodeAssist", http_answer(403, "Forbidden", ""));
  const auto e = env();
  auto q = run(query_subscription_quota(e, "gemini"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->credential_status, CredentialStatus::Expired);
  EXPECT_EQ(q->error,
            "Authentication failed (HTTP 403 Forbidden). Please re-login with Gemini CLI.");
  EXPECT_EQ(mock_.seen().back().header("authorization"), "Bearer new");
}

TEST_F(GeminiQueryTest, TheProjectOfLoadCodeAssistIsAskedForItsQuota) {
  write(home_ / ".gemini" / "oauth_creds.json", R"({"access_token":"tok"})");
  // (cloudaicompanionProject, the body of the quota request)
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"p-1"})", R"({"project":"p-1"})"},
      {R"({"id":"p-1","projectId":"p-2"})", R"({"project":"p-1"})"},
      {R"({"projectId":"p-2"})", R"({"project":"p-2"})"},
      {R"("p-3")", R"({"project":"p-3"})"},
      {R"("")", R"({"project":""})"},
      // A present id that is not a string names no project; projectId is not consulted.
      {R"({"id":5,"projectId":"p-2"})", "{}"},
      {R"({"id":null,"projectId":"p-2"})", "{}"},
      {R"({"projectId":7})", "{}"},
      {"5", "{}"},
  };
  for (const auto& [project, body] : cases) {
    mock_.route("/v1internal:loadCodeAssist",
                http_answer(200, "OK",
                            std::string(R"({"cloudaicompanionProject":)") + project +
                                R"(,"currentTier":{"id":"free-tier"}})"));
    mock_.route("/v1internal:retrieveUserQuota",
                http_answer(200, "OK",
                            R"({"buckets":[{"modelId":"gemini-pro","remainingFraction":0.25}]})"));
    const auto e = env();
    auto q = run(query_subscription_quota(e, "gemini"));
    ASSERT_TRUE(q) << project;
    EXPECT_TRUE(q->success) << project;
    EXPECT_EQ(q->plan_name, "Free");
    EXPECT_EQ(q->tiers.at(0).utilization, 75);
    EXPECT_EQ(mock_.seen().back().body, body) << project;
  }
}

TEST_F(GeminiQueryTest, AnUnreadableLoadCodeAssistAnswerNamesItsRecord) {
  write(home_ / ".gemini" / "oauth_creds.json", R"({"access_token":"tok"})");
  mock_.route("/v1internal:loadCodeAssist", http_answer(200, "OK", "[]"));
  const auto e = env();
  auto q = run(query_subscription_quota(e, "gemini"));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->success);
  EXPECT_EQ(q->credential_status, CredentialStatus::Valid);
  EXPECT_EQ(q->error,
            "Failed to parse loadCodeAssist response: invalid length 0, expected struct "
            "GeminiLoadCodeAssistResponse with 1 element at line 1 column 1");
  EXPECT_EQ(mock_.seen().size(), 1u) << "no quota is asked for without a readable project answer";
}

// ---- Codex -----------------------------------------------------------------------------------

TEST(CodexQuota, WindowsCreditsAndResetCredits) {
  EXPECT_EQ(codex_window_name(3600), "1_hour");
  EXPECT_EQ(codex_window_name(1800), "0_hour");
  EXPECT_EQ(codex_window_name(604800), "seven_day");
  EXPECT_EQ(codex_window_name(86400), "1_day");
  EXPECT_EQ(codex_window_name(1209600), "14_day");
  const std::pair<const char*, std::optional<double>> credits[] = {
      {R"({"has_credits":true,"unlimited":false,"balance":"12.50"})", 12.5},
      {R"({"has_credits":true,"unlimited":true,"balance":5})", std::nullopt},
      {R"({"has_credits":true,"balance":0})", std::nullopt},
      {R"({"has_credits":false,"balance":5})", std::nullopt},
      {R"({"has_credits":true,"balance":" 3 "})", 3.0},
  };
  for (const auto& [c, expected] : credits) {
    EXPECT_EQ(codex_credits_balance(json::parse(c).value()), expected) << c;
  }
  const auto usage = codex_usage_to_quota("codex", R"({"plan_type":"plus",
      "rate_limit":{"primary_window":{"used_percent":0,"limit_window_seconds":18000,"reset_at":1700000000},
                    "secondary_window":{"used_percent":12.5,"reset_at":1700000000}}})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(tier_names(*usage), (std::vector<std::string>{"five_hour", "unknown"}));
  EXPECT_EQ(usage->tiers[0].resets_at, std::nullopt);
  EXPECT_EQ(usage->tiers[1].resets_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(usage->plan_name, "Plus");

  const std::int64_t now = 1735689600;  // 2025-01-01
  auto list = codex_reset_credits_from_answer(R"({"credits":[
      {"status":"available","expires_at":"2025-03-01T00:00:00Z"},
      {"status":"used","expires_at":"2025-02-01T00:00:00Z"},
      {"status":"available","expires_at":"2024-12-31T23:00:00Z"},
      {"status":"available"},
      {"expires_at":"2025-02-01T00:00:00Z"},
      {"status":"available","expires_at":"2025-02-01T00:00:00.5Z"}]})",
                                              now);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (ResetCreditList{std::nullopt, "2025-02-01T00:00:00.500+00:00",
                                    "2025-03-01T00:00:00+00:00"}));
  EXPECT_EQ(codex_reset_credits_from_answer(R"({"credits":[]})", now), ResetCreditList{});
  // An answer without the list has no reset credits, rather than being unreadable.
  EXPECT_EQ(codex_reset_credits_from_answer(R"({"other":1})", now), ResetCreditList{});
}

// An answer that does not read says which record of it failed, where, and why.
TEST(VendorQuotaAnswers, ReadingErrorsNameTheRecord) {
  enum class Reader { CodexUsage, CodexResetCredits, GeminiQuota };
  struct Named {
    Reader reader;
    const char* body;
    const char* message;
  };
  const Named cases[] = {
      {Reader::CodexUsage, R"("x")",
       "invalid type: string \"x\", expected struct CodexUsageResponse at line 1 column 3"},
      {Reader::CodexUsage, R"({"rate_limit":[]})",
       "invalid length 0, expected struct CodexRateLimit with 2 elements at line 1 column 15"},
      {Reader::CodexUsage, R"({"rate_limit":{"primary_window":5}})",
       "invalid type: integer `5`, expected struct CodexRateLimitWindow at line 1 column 33"},
      {Reader::CodexUsage, R"({"rate_limit":{"secondary_window":{"used_percent":"5"}}})",
       "invalid type: string \"5\", expected f64 at line 1 column 53"},
      {Reader::CodexUsage, R"({"rate_limit":{"primary_window":{"reset_at":1.5}}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 47"},
      {Reader::CodexUsage, R"({"plan_type":"a","plan_type":"b"})",
       "duplicate field `plan_type` at line 1 column 28"},
      {Reader::CodexResetCredits, "7",
       "invalid type: integer `7`, expected struct CodexResetCreditsResponse at line 1 column 1"},
      {Reader::CodexResetCredits, R"({"credits":{}})",
       "invalid type: map, expected a sequence at line 1 column 12"},
      {Reader::CodexResetCredits, R"({"credits":[1]})",
       "invalid type: integer `1`, expected struct CodexResetCreditEntry at line 1 column 13"},
      {Reader::CodexResetCredits, R"({"credits":[[]]})",
       "invalid length 0, expected struct CodexResetCreditEntry with 2 elements at line 1 column "
       "13"},
      {Reader::CodexResetCredits, R"({"credits":[{"status":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 23"},
      {Reader::GeminiQuota, "null",
       "invalid type: null, expected struct GeminiQuotaResponse at line 1 column 4"},
      {Reader::GeminiQuota, "[]",
       "invalid length 0, expected struct GeminiQuotaResponse with 1 element at line 1 column 1"},
      {Reader::GeminiQuota, R"({"buckets":{}})",
       "invalid type: map, expected a sequence at line 1 column 12"},
      {Reader::GeminiQuota, R"({"buckets":["b"]})",
       "invalid type: string \"b\", expected struct GeminiBucketInfo at line 1 column 15"},
      {Reader::GeminiQuota, R"({"buckets":[{"modelId":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 24"},
      {Reader::GeminiQuota, R"({"buckets":[{"remainingFraction":"0.5"}]})",
       "invalid type: string \"0.5\", expected f64 at line 1 column 38"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.body);
    std::string error;
    switch (c.reader) {
      case Reader::CodexUsage:
        error = codex_usage_to_quota("codex", c.body).error();
        break;
      case Reader::CodexResetCredits:
        error = codex_reset_credits_from_answer(c.body, 0).error();
        break;
      case Reader::GeminiQuota:
        error = gemini_quota_tiers(c.body).error();
        break;
    }
    EXPECT_EQ(error, c.message);
  }
}

class CodexQueryTest : public testing::VendorTest {
 protected:
  CodexQuotaArgs args() {
    return {.tool = "codex",
            .access_token = "tok",
            .account_id = "acc",
            .auth_failure_message = "Authentication failed. Please re-login with Codex CLI."};
  }
};

TEST_F(CodexQueryTest, LateResetCreditsStillJoinTheQuota) {
  mock_.route(
      "/backend-api/wham/usage",
      http_answer(
          200, "OK",
          R"({"rate_limit":{"primary_window":{"used_percent":5,"limit_window_seconds":18000}}})"));
  mock_.route("/backend-api/wham/rate-limit-reset-credits",
              MockAnswer{http_answer(200, "OK", R"({"credits":[{"status":"available"}]})"),
                         std::chrono::milliseconds(300)});
  const auto e = env();
  const auto a = args();
  auto q = run(query_codex_subscription(e, a));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->reset_credits);
  EXPECT_EQ(q->reset_credits->expires_at, ResetCreditList{std::nullopt});
  for (const auto& seen : mock_.seen()) {
    EXPECT_EQ(seen.header("chatgpt-account-id"), "acc");
    EXPECT_EQ(seen.header("user-agent"), "codex-cli");
  }
}

// A usage answer that fails or does not read leaves the quota without reset credits, whatever
// the credits route answers.
TEST_F(CodexQueryTest, AUsageAnswerThatFailsOrDoesNotReadKeepsNoResetCredits) {
  struct Case {
    std::string usage;
    std::string error;
  };
  for (const Case& c : {
           Case{http_answer(429, "Too Many Requests", "slow down"),
                "API error (HTTP 429 Too Many Requests): slow down"},
           Case{http_answer(200, "OK", R"({"rate_limit":"x"})"),
                "Failed to parse API response: invalid type: string \"x\", expected struct "
                "CodexRateLimit at line 1 column 17"},
       }) {
    mock_.route("/backend-api/wham/usage", c.usage);
    mock_.route("/backend-api/wham/rate-limit-reset-credits",
                http_answer(200, "OK", R"({"credits":[{"status":"available"}]})"));
    const auto e = env();
    const auto a = args();
    auto q = run(query_codex_subscription(e, a));
    ASSERT_TRUE(q) << c.error;
    EXPECT_FALSE(q->success);
    EXPECT_EQ(q->credential_status, CredentialStatus::Valid);
    EXPECT_EQ(q->error, c.error);
    EXPECT_FALSE(q->reset_credits) << c.error;
  }
}

TEST(CodexQuotaSnapshot, ANewerSnapshotWinsAndMissingWindowsAreTakenOver) {
  auto& cache = proxy::codex_rate_limit_cache();
  cache.clear();
  models::SubscriptionQuota quota;
  quota.success = true;
  quota.tiers = {{.name = "five_hour", .utilization = 30}};
  const std::string key = proxy::codex_account_fingerprint("tok-snap", std::string_view("acc"));

  const std::uint64_t old_ticket = proxy::take_codex_rate_limit_ticket();
  proxy::CodexRateLimitSnapshot newer;
  newer.weekly = proxy::CodexWindowUsage{.resets_at = std::nullopt, .used_percent = 9};
  newer.observed_at = 1000;
  cache.remember(key, newer);
  record_codex_quota_snapshot("tok-snap", "acc", quota, old_ticket, true, 1100);
  EXPECT_FALSE(cache.get(key)->five_hour) << "an older request must not overwrite";

  record_codex_quota_snapshot("tok-snap", "acc", quota, proxy::take_codex_rate_limit_ticket(), true,
                              1100);
  auto merged = cache.get(key);
  ASSERT_TRUE(merged->five_hour && merged->weekly);
  EXPECT_EQ(merged->observed_at, 1000);

  record_codex_quota_snapshot("tok-snap", "acc", quota, proxy::take_codex_rate_limit_ticket(), true,
                              1400);
  EXPECT_FALSE(cache.get(key)->weekly) << "300 s later the new snapshot stands alone";

  cache.clear();
  record_codex_quota_snapshot("tok-snap", "acc", quota, proxy::take_codex_rate_limit_ticket(),
                              false, 1400);
  EXPECT_FALSE(cache.get(key));
  cache.clear();
}

// ---- Grok ------------------------------------------------------------------------------------

using tallowby::testing::grok::credits_message;
using tallowby::testing::grok::field_bytes;
using tallowby::testing::grok::field_float;
using tallowby::testing::grok::field_varint;
using tallowby::testing::grok::frame;
using tallowby::testing::grok::varint;

TEST(GrokBilling, DecodingPicksThePercentAndTheResetByPositionAndRange) {
  const std::int64_t now = 1'800'000'000;
  auto framed = decode_grok_credits_config(frame(0, credits_message(42.5f, 1'800'500'000)), now);
  ASSERT_TRUE(framed) << framed.error();
  EXPECT_EQ(framed->percent, 42.5);
  EXPECT_EQ(framed->reset_at, 1'800'500'000);
  auto bare = decode_grok_credits_config(credits_message(100.0f, 1'800'500'000), now);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->percent, 100);
  EXPECT_FALSE(decode_grok_credits_config(frame(0, credits_message(150.0f, 1)), now));
  EXPECT_EQ(decode_grok_credits_config(std::string(5, '\0'), now).error(),
            "Could not locate usage percent in Grok billing response");
  EXPECT_EQ(decode_grok_credits_config("", now).error(),
            "Grok billing response contained no protobuf payload");
  // No percent, but an idle window: a reset time and a field under 1.6.
  auto idle = decode_grok_credits_config(
      field_bytes(1, field_bytes(6, field_varint(1, 3)) + field_varint(2, 1'800'100'000)), now);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->percent, 0);
}

TEST(GrokBilling, TheScanResynchronisesOnBrokenBytes) {
  ProtobufScan scan;
  const std::string bytes = std::string("\x00\x07", 2) + field_varint(3, 9) +
                            field_bytes(2, field_float(1, 1.0f) + field_float(1, 2.0f));
  scan_protobuf_fields(bytes, 0, {}, 0, scan);
  ASSERT_EQ(scan.varints.size(), 1u);
  EXPECT_EQ(scan.varints[0].path, (std::vector<std::uint64_t>{3}));
  ASSERT_EQ(scan.fixed32.size(), 2u);
  EXPECT_EQ(scan.fixed32[1].path, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(scan.fixed32[1].ordinal, 1u);
}

TEST(GrokBilling, GrpcStatusTable) {
  const std::string hint(kGrokReloginHint);
  struct Case {
    std::int64_t status;
    const char* message;
    std::optional<CredentialStatus> record;  // none: an error text
    const char* text;
  } cases[] = {
      {1, "request TIMEOUT", std::nullopt,
       "Transient gRPC failure (grpc-status 1): request TIMEOUT"},
      {1, "boom", CredentialStatus::Valid, "Grok billing RPC failed (grpc-status 1): boom"},
      {14, "x", std::nullopt, "Transient gRPC failure (grpc-status 14): x"},
      {7, "bad-credentials", CredentialStatus::Expired,
       "Grok credentials were rejected (grpc-status 7). Please re-login with `grok login`."},
      {7, "the access token is invalid", CredentialStatus::Expired,
       "Grok credentials were rejected (grpc-status 7). Please re-login with `grok login`."},
      {7, "no", CredentialStatus::Valid, "Grok billing RPC failed (grpc-status 7): no"},
      {9, "  No Personal Team. ", CredentialStatus::Valid,
       "Grok team usage is not available from the billing API yet"},
      {16, "", CredentialStatus::Expired,
       "Grok credentials were rejected (grpc-status 16). Please re-login with `grok login`."},
  };
  for (const auto& c : cases) {
    auto got = map_grok_grpc_status(c.status, c.message, "grokbuild", hint);
    if (c.record) {
      ASSERT_TRUE(got) << c.message;
      EXPECT_EQ(got->credential_status, *c.record) << c.message;
      EXPECT_EQ(got->error, c.text);
    } else {
      ASSERT_FALSE(got) << c.message;
      EXPECT_EQ(got.error(), c.text);
    }
  }
}

TEST(GrokBilling, WindowAndPlanNames) {
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(grok_window_name(now + 6 * 86400, now), "weekly_limit");
  EXPECT_EQ(grok_window_name(now + 16 * 86400, now), "credits");
  EXPECT_EQ(grok_window_name(now + 30 * 86400, now), "monthly");
  EXPECT_EQ(grok_window_name(std::nullopt, now), "credits");
  const std::pair<const char*, std::optional<std::string>> plans[] = {
      {R"({"settings":{"subscription_tier":"SUPER_GROK"}})", "SuperGrok"},
      {R"({"subscription_tier":"Heavy"})", "SuperGrok Heavy"},
      {R"({"subscription_tier":"team-pro_plus"})", "Team Pro Plus"},
      {R"({"settings":{"subscription_tier_display":"  X Plan  "},"subscription_tier":"a"})",
       "X Plan"},
      {"[]", std::nullopt},
  };
  for (const auto& [body, name] : plans) {
    EXPECT_EQ(grok_plan_name_from_settings(json::parse(body).value()), name) << body;
  }
  EXPECT_EQ(percent_decode_lossy("a%20b%zz%4"), "a b%zz%4");
  const auto trailers = parse_grpc_web_trailers(
      frame(0, "x") + frame(0x80, "Grpc-Status: 16\r\ngrpc-message: no%20way\r\n"));
  EXPECT_EQ(trailers.at("grpc-status"), "16");
  EXPECT_EQ(trailers.at("grpc-message"), "no way");
}

class GrokQueryTest : public testing::VendorTest {
 protected:
  void login(std::string_view extra = "") {
    write(home_ / ".grok" / "auth.json",
          R"({"https://auth.x.ai::cli":{"key":"gk")" + std::string(extra) + "}}");
  }
  static constexpr std::string_view kPath = "/grok_api_v2.GrokBuildBilling/GetGrokCreditsConfig";
};

TEST_F(GrokQueryTest, ABillingAnswerWithPlanName) {
  login();
  const std::int64_t reset = core::now_unix_seconds() + 6 * 86400;
  const std::string body = frame(0, credits_message(12.0f, static_cast<std::uint64_t>(reset))) +
                           frame(0x80, "grpc-status: 0\r\n");
  mock_.route(std::string(kPath),
              http_answer(200, "OK", body, "Content-Type: application/grpc-web+proto\r\n"));
  mock_.route("/v1/settings", http_answer(200, "OK", R"({"subscription_tier":"supergrok"})"));
  const auto e = env();
  auto q = run(query_grok_subscription(e, true));
  ASSERT_TRUE(q) << q.error();
  ASSERT_TRUE(q->success) << q->error.value_or("");
  EXPECT_EQ(q->plan_name, "SuperGrok");
  ASSERT_EQ(q->tiers.size(), 1u);
  EXPECT_EQ(q->tiers[0].name, "weekly_limit");
  EXPECT_EQ(q->tiers[0].utilization, 12);
  bool saw_billing = false;
  for (const auto& s : mock_.seen()) {
    if (s.path == kPath) {
      saw_billing = true;
      EXPECT_EQ(s.body, std::string(5, '\0'));
      EXPECT_EQ(s.header("content-type"), "application/grpc-web+proto");
      EXPECT_EQ(s.header("x-grpc-web"), "1");
    }
  }
  EXPECT_TRUE(saw_billing);
}

TEST_F(GrokQueryTest, StatusInTheHeadOrTheTrailers) {
  login();
  const auto e = env();
  mock_.route(std::string(kPath), http_answer(200, "OK", "", "grpc-status: 16\r\n"));
  auto head = run(query_grok_subscription(e, false));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->credential_status, CredentialStatus::Expired);
  EXPECT_EQ(head->error,
            "Grok credentials were rejected (grpc-status 16). Please re-login with `grok login`.");
  mock_.route(std::string(kPath),
              http_answer(200, "OK", frame(0x80, "grpc-status: 14\r\ngrpc-message: busy\r\n")));
  auto trailers = run(query_grok_subscription(e, false));
  ASSERT_FALSE(trailers);
  EXPECT_EQ(trailers.error(), "Transient gRPC failure (grpc-status 14): busy");
  for (const auto& s : mock_.seen()) {
    EXPECT_NE(s.path, "/v1/settings") << "no plan-name request without asking for one";
  }
}

TEST_F(GrokQueryTest, AnExpiredTokenShowsTheLocalReasonWhenRefused) {
  login(R"(,"expires_at":"2020-01-01T00:00:00Z")");
  mock_.route(std::string(kPath), http_answer(401, "Unauthorized", ""));
  const auto e = env();
  auto q = run(query_grok_subscription(e, false));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->credential_status, CredentialStatus::Expired);
  EXPECT_EQ(q->error, "Grok OAuth token has expired Please re-login with `grok login`.");
}

}  // namespace
}  // namespace tallowby::services::subscription
