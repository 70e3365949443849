/*
 * Turns base URLs and canned vendor answers into vendor ids and quota records without any network,
 * and compares the results as compact JSON text. A typical parser test walks a table of answers
 * and expected output: the answer is parsed, handed to the vendor's parser, then printed by
 * record_json or tiers_json. The expected texts therefore also fix field order and number format,
 * such as 70.0 rather than 70. Where a test only searches for a piece, what follows that piece
 * goes unchecked: a piece running from "tiers":[ to the closing bracket pins the whole list, a
 * shorter one only its start.
 */
#include <gtest/gtest.h>

#include "models/record_impl.hpp"
#include "services/coding_plan/vendor.hpp"
#include "services/coding_plan/vendors.hpp"
#include "services/coding_plan/volcengine.hpp"

namespace tallowby::services::coding_plan {
namespace {

using models::QuotaTier;

// Takes the value without looking at a parse error, so the literals handed in must be valid JSON;
// malformed vendor answers are not what these tables cover.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The record's JSON without `queriedAt`, which holds the clock.
std::string record_json(const models::SubscriptionQuota& q) {
  json::Value v = models::to_value(q);
  // An absent or null time is left alone, so a record that was never queried still prints
  // differently from one that was.
  if (v.contains("queriedAt") && !v["queriedAt"].is_null()) {
    v["queriedAt"] = "now";
  }
  return json::dump_compact(v);
}

std::string tiers_json(const std::vector<QuotaTier>& tiers) {
  // Starts from an explicit array so that an empty tier list prints as "[]", the text the no-tier
  // rows expect.
  json::Value v = json::Value::array();
  for (const auto& t : tiers) {
    v.push_back(models::to_value(t));
  }
  return json::dump_compact(v);
}

// Detection weighs host and path together. For some hosts the path decides: api.kimi.com counts
// only with /coding, and the Volcengine host needs /api/coding or /api/plan, so /api/v3 yields
// nothing. Path prefixes differ in strictness: /codingx still matches Kimi, while /providers does
// not match Command Code's /provider, which must end at a slash or at the end of the path. A
// domain also covers its subdomains, but only from a dot onwards, so any.sub.bigmodel.cn matches
// while evilbigmodel.cn and bigmodel.cn.evil.com do not.
TEST(CodingPlanDetection, HostsPathsAndOrder) {
  using V = CodingPlanVendor;
  // Default endpoints: the vendor hosts in the table are matched against these values, so changing
  // a default can change which rows match.
  const core::ServiceEndpoints e;
  struct Case {
    const char* url;
    std::optional<V> vendor;
  } cases[] = {
      {"https://api.kimi.com/coding/v1", V::Kimi},
      {"https://api.kimi.com/v1", std::nullopt},
      {"https://api.moonshot.cn/codingx", V::Kimi},
      {"https://open.bigmodel.cn/api/anthropic", V::ZhipuCn},
      {"https://any.sub.bigmodel.cn", V::ZhipuCn},
      {"https://api.z.ai/api/coding/paas/v4", V::ZhipuIntl},
      {"https://api.minimaxi.com/anthropic", V::MinimaxCn},
      {"https://api.minimax.chat/v1", V::MinimaxCn},
      {"https://api.minimax.io/v1", V::MinimaxIntl},
      {"https://zenmux.ai/api/v1/plan", V::Zenmux},
      {"https://opencode.ai/zen/go/v1", V::OpenCodeGo},
      {"https://opencode.ai/inference/go", V::OpenCodeGo},
      {"https://opencode.ai/zen/v1", std::nullopt},
      {"https://api.commandcode.ai/provider", V::CommandCode},
      {"https://api.commandcode.ai/provider/x", V::CommandCode},
      {"https://api.commandcode.ai/providers", std::nullopt},
      {"https://ark.cn-beijing.volces.com/api/coding/v3", V::Volcengine},
      {"https://ark.cn-beijing.volces.com/api/plan", V::Volcengine},
      {"https://ark.cn-beijing.volces.com/api/v3", std::nullopt},
      {"HTTPS://ARK.CN-BEIJING.VOLCES.COM/API/CODING/v3", V::Volcengine},
      {"https://ollama.com/api", V::OllamaCloud},
      {"https://token-plan-cn.xiaomimimo.com/v1", V::Mimo},
      {"api.minimax.io/v1", V::MinimaxIntl},
      {"  https://user:pw@api.kimi.com:8443/coding?x=1  ", V::Kimi},
      {"https://api.kimi.com?/coding", std::nullopt},
      {"https://evilbigmodel.cn", std::nullopt},
      {"https://bigmodel.cn.evil.com", std::nullopt},
      {"https://example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_coding_plan_vendor(e, c.url), c.vendor) << c.url;
  }
  // The id is coarser than the enum value: the international Zhipu site reports plain "zhipu",
  // with no region in it.
  EXPECT_EQ(vendor_id(V::ZhipuIntl), "zhipu");
  EXPECT_EQ(vendor_id(V::OllamaCloud), "ollama_cloud");
}

// Checks the record builders that parsers and queries share. An input error means nothing was
// asked, hence "not_found" and no query time, whereas the error and success builders stamp a
// numeric time. The success label "L" must not turn up as a plan name.
TEST(CodingPlanRecords, BuildersCarryToolAndNoPlanName) {
  const json::Value input = models::to_value(coding_plan_input_error_quota("x"));
  EXPECT_EQ(input["tool"], "coding_plan");
  EXPECT_EQ(input["credentialStatus"], "not_found");
  // Both spellings of "no time" are accepted, so the serializer may omit the key or write null.
  EXPECT_TRUE(!input.contains("queriedAt") || input["queriedAt"].is_null());
  const json::Value auth = models::to_value(coding_plan_auth_failed_quota(401));
  EXPECT_EQ(auth["credentialStatus"], "expired");
  EXPECT_EQ(auth["credentialMessage"], "Invalid API key");
  EXPECT_EQ(auth["error"], "Authentication failed (HTTP 401 Unauthorized)");
  // 599 has no standard reason phrase, so the message must fall back to a placeholder instead of
  // leaving a gap after the number.
  EXPECT_EQ(models::to_value(coding_plan_auth_failed_quota(599))["error"],
            "Authentication failed (HTTP 599 <unknown status code>)");
  for (const auto& q : {coding_plan_error_quota("e"), coding_plan_success_quota({}, "L")}) {
    const json::Value v = models::to_value(q);
    EXPECT_EQ(v["tool"], "coding_plan");
    EXPECT_TRUE(!v.contains("planName") || v["planName"].is_null());
    EXPECT_TRUE(v["queriedAt"].is_number());
  }
}

// MiniMax reports what remains, so use is 100 minus that: 30 remaining gives 70.0. Reset times are
// in milliseconds, and an unusable one such as "x" becomes null without losing the tier. A
// base_resp without a numeric status_code counts as code -1, even when it is only a string. The
// weekly window needs an integer current_weekly_status: 2 yields a tier, the floating 1.0 does
// not. The model name must be exactly "general"; "General" is ignored.
TEST(CodingPlanParsers, MiniMax) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"base_resp":{"status_code":1004,"status_msg":"bad key"}})",
       R"("error":"API error (code 1004): bad key")"},
      {R"({"base_resp":{"status_msg":"m"}})", R"("error":"API error (code -1): m")"},
      {R"({"base_resp":"x"})", R"("error":"API error (code -1): Unknown error")"},
      {R"({"model_remains":[{"model_name":"general","current_interval_remaining_percent":30,"end_time":1700000000000}]})",
       R"("tiers":[{"name":"five_hour","utilization":70.0,"resetsAt":"2023-11-14T22:13:20+00:00")"},
      {R"({"base_resp":{"status_code":0},"model_remains":[{"model_name":"general","current_weekly_status":1.0,"current_weekly_remaining_percent":10}]})",
       R"("tiers":[])"},
      {R"({"model_remains":[{"model_name":"general","current_weekly_status":2,"current_weekly_remaining_percent":10,"weekly_end_time":"x"},{"model_name":"general","current_interval_remaining_percent":1}]})",
       R"("tiers":[{"name":"weekly_limit","utilization":90.0,"resetsAt":null)"},
      {R"({"model_remains":[{"model_name":"General","current_interval_remaining_percent":1}]})",
       R"("tiers":[])"},
  };
  for (const auto& [answer, part] : cases) {
    // The answer is parsed afresh for the check and for the failure text; the latter is evaluated
    // only when the check fails.
    EXPECT_NE(record_json(minimax_quota_from_answer(parse(answer))).find(part), std::string::npos)
        << answer << " -> " << record_json(minimax_quota_from_answer(parse(answer)));
  }
}

// Rolling, weekly and monthly map to five_hour, weekly_limit and monthly. A window at zero use
// loses its reset time even when the answer has one, as the weekly window of the first row shows.
// A numeric string counts as a number ("7" becomes 7.0), but a boolean percent drops the tier. A
// reset text that is not a number passes through unchanged, so "soon" stays "soon". A usage of the
// wrong type gives an empty list and no error.
TEST(CodingPlanParsers, OpenCodeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"usage":{"rolling":{"percent":12.5,"resetsAt":1700000000},"weekly":{"percent":0,"resetsAt":1700000000},"monthly":{"percent":"7"}}})",
       R"([{"name":"five_hour","utilization":12.5,"resetsAt":"2023-11-14T22:13:20+00:00"},{"name":"weekly_limit","utilization":0.0,"resetsAt":null},{"name":"monthly","utilization":7.0,"resetsAt":null}])"},
      {R"({"usage":{"monthly":{"percent":true},"weekly":{"percent":3,"resetsAt":"soon"}}})",
       R"([{"name":"weekly_limit","utilization":3.0,"resetsAt":"soon"}])"},
      {R"({"usage":{}})", "[]"},
      {R"({"usage":[]})", "[]"},
  };
  for (const auto& [answer, expected] : cases) {
    EXPECT_EQ(tiers_json(parse_opencode_go_usage(parse(answer))), expected) << answer;
  }
}

// ZenMux sends fractions, so 0.25 becomes 25.0. Unlike OpenCode Go, an unusable percentage keeps
// the tier at 0.0, and a null seven-day quota still prints as an empty weekly tier. Success must
// be the boolean true: the string "true" is an API error. A missing data field is an error, but
// data of the wrong type, such as 5, is a success without tiers. The R"J( delimiter is needed
// because "Pro (active)" contains the two characters that would end a plain raw string.
TEST(CodingPlanParsers, ZenMux) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"success":true,"data":{"quota_5_hour":{"usage_percentage":0.25,"resets_at":"2026-01-01","used_value_usd":1.5,"max_value_usd":6},"quota_7_day":null,"plan":{"tier":"Pro"},"account_status":"active"}})",
       R"J("credentialMessage":"Pro (active)","success":true,"tiers":[{"name":"five_hour","utilization":25.0,"resetsAt":"2026-01-01","usedValueUsd":1.5,"maxValueUsd":6.0},{"name":"weekly_limit","utilization":0.0,"resetsAt":null}])J"},
      {R"({"success":true,"data":{"quota_5_hour":{"usage_percentage":"0.5"},"plan":{"tier":"Max"}}})",
       R"J("credentialMessage":"Max ()","success":true,"tiers":[{"name":"five_hour","utilization":50.0)J"},
      {R"({"success":true,"data":{"quota_5_hour":{"usage_percentage":true},"plan":{"tier":""}}})",
       R"("credentialMessage":null,"success":true,"tiers":[{"name":"five_hour","utilization":0.0)"},
      {R"({"success":"true","message":"m"})", R"("error":"API error: m")"},
      {R"({"success":false})", R"("error":"API error: Unknown error")"},
      {R"([1])", R"("error":"API error: Unknown error")"},
      {R"({"success":true})", R"("error":"Missing 'data' field in response")"},
      {R"({"success":true,"data":5})", R"("success":true,"tiers":[])"},
  };
  for (const auto& [answer, part] : cases) {
    const std::string got = record_json(parse_zenmux_plan_quota(parse(answer)));
    EXPECT_NE(got.find(part), std::string::npos) << answer << " -> " << got;
  }
}

// Unit 3 asks for the five-hour slot and unit 6 for the weekly one, and output follows slot order
// even if the weekly limit resets first. In the second row both limits have unit 3, so the later
// one takes the free weekly slot. In the third row no unit is known, so limits fill the slots by
// reset time, those without a valid time first: the "9" entry (read as 0.0, with 1.5 rejected as a
// time) comes first, then the one ending in 001. TIME_LIMIT entries are ignored, while the
// lower-case tokens_limit counts.
TEST(CodingPlanParsers, ZhipuSlotsAndSort) {
  // t1 < t2 in milliseconds.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"data":{"limits":[{"type":"TOKENS_LIMIT","unit":3,"percentage":40,"nextResetTime":1700000000002},{"type":"TOKENS_LIMIT","unit":6,"percentage":10,"nextResetTime":1700000000001}],"level":"pro"}})",
       R"("credentialMessage":"pro","success":true,"tiers":[{"name":"five_hour","utilization":40.0,"resetsAt":"2023-11-14T22:13:20.002+00:00"},{"name":"weekly_limit","utilization":10.0,"resetsAt":"2023-11-14T22:13:20.001+00:00")"},
      {R"({"data":{"limits":[{"type":"TOKENS_LIMIT","unit":3,"percentage":1},{"type":"CREDIT_LIMIT","unit":3,"percentage":2}]}})",
       R"("tiers":[{"name":"five_hour","utilization":1.0,"resetsAt":null},{"name":"weekly_limit","utilization":2.0)"},
      {R"({"data":{"limits":[{"type":"TOKENS_LIMIT","unit":5,"percentage":2,"nextResetTime":1700000000002},{"type":"tokens_limit","unit":1,"percentage":1,"nextResetTime":1700000000001},{"type":"TOKENS_LIMIT","percentage":"9","nextResetTime":1.5}]}})",
       R"("tiers":[{"name":"five_hour","utilization":0.0,"resetsAt":null},{"name":"weekly_limit","utilization":1.0,"resetsAt":"2023-11-14T22:13:20.001+00:00")"},
      {R"({"data":{"limits":[{"type":"TIME_LIMIT","unit":3,"percentage":5}]}})", R"("tiers":[])"},
      {R"({"success":true})", R"("error":"Missing 'data' field in response")"},
      {R"({"success":true,"data":null})", R"("success":true,"tiers":[])"},
      {R"({"success":false,"msg":"nope"})", R"("error":"API error: nope")"},
  };
  for (const auto& [answer, part] : cases) {
    const std::string got = record_json(parse_zhipu_quota(parse(answer)));
    EXPECT_NE(got.find(part), std::string::npos) << answer << " -> " << got;
  }
  // The entry with percentage 2 stands first in the answer but resets last, so it finds both slots
  // taken. The piece searched for above stops before the end of the list and would not notice an
  // extra tier, hence this separate check.
  EXPECT_EQ(record_json(parse_zhipu_quota(parse(cases[2].first))).find("\"utilization\":2.0"),
            std::string::npos)
      << "the third limit is dropped";
}

// The flag needs a boolean false in success and a message that both names the coding plan, in any
// of the spellings shown, and says it does not exist, in English or Chinese. "Coding plan quota
// exceeded" lacks the second half and "not found" the first, so neither raises it.
TEST(CodingPlanParsers, ZhipuNoPlanFlag) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"success":false,"msg":"Coding-Plan not found"})", true},
      {R"({"success":false,"msg":"您的 coding_plan 不存在"})", true},
      {R"({"success":false,"msg":"Coding plan quota exceeded"})", false},
      {R"({"success":"false","msg":"no coding plan"})", false},
      {R"({"success":false,"msg":"not found"})", false},
  };
  for (const auto& [answer, flag] : cases) {
    const CodingPlanAnswer a = parse_zhipu_personal_quota(parse(answer));
    EXPECT_EQ(a.zhipu_without_plan, flag) << answer;
  }
  // Raising the flag does not swallow the vendor's message; the record still carries it as an
  // error.
  EXPECT_EQ(parse_zhipu_personal_quota(parse(cases[0].first)).quota.error,
            "API error: Coding-Plan not found");
}

// Use is (limit - remaining) / limit, so 100 and 25 give 75.0. A zero limit gives 0.0 instead of a
// division by zero, and more remaining than the limit is held at 0.0. An entry without detail is
// skipped, yet a null or empty detail counts as fully used. Reset times in seconds and in
// milliseconds are told apart by size and give the same text. In the usages row the 0.9 ratio does
// not replace or add to the five_hour tier from limits, and the negative monthly total is dropped.
TEST(CodingPlanParsers, Kimi) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"limits":[{"detail":{"limit":100,"remaining":25}},{"detail":{"limit":0,"remaining":0}},{"x":1}]})",
       R"("tiers":[{"name":"five_hour","utilization":75.0,"resetsAt":null},{"name":"five_hour","utilization":0.0,"resetsAt":null}])"},
      {R"({"limits":[{"detail":{"remaining":150,"limit":100}},{"detail":{"limit":"200","remaining":"50"}},{"detail":null}]})",
       R"("tiers":[{"name":"five_hour","utilization":0.0,"resetsAt":null},{"name":"five_hour","utilization":75.0,"resetsAt":null},{"name":"five_hour","utilization":100.0)"},
      {R"({"usage":{"limit":10,"remaining":10,"resetTime":1700000000}})",
       R"("tiers":[{"name":"weekly_limit","utilization":0.0,"resetsAt":"2023-11-14T22:13:20+00:00")"},
      {R"({"usage":{"limit":10,"remaining":10,"resetTime":1700000000000}})",
       R"("resetsAt":"2023-11-14T22:13:20+00:00")"},
      {R"({"limits":[{"detail":{}}],"usages":{"limit_5h":{"used_ratio":0.9},"limit_7d":{"used_ratio":0.2,"reset_time":"r"},"limit_month_code":{"used_ratio":0.5},"limit_month_total":{"used_ratio":-0.1}}})",
       R"("tiers":[{"name":"five_hour","utilization":100.0,"resetsAt":null},{"name":"weekly_limit","utilization":20.0,"resetsAt":"r"},{"name":"kimi_monthly_code","utilization":50.0,"resetsAt":null}])"},
      {R"({"usages":[{"used_ratio":1}]})", R"("tiers":[])"},
      {R"([1,2])", R"("success":true,"tiers":[])"},
  };
  for (const auto& [answer, part] : cases) {
    const std::string got = record_json(parse_kimi_usage(parse(answer)));
    EXPECT_NE(got.find(part), std::string::npos) << answer << " -> " << got;
  }
  const core::ServiceEndpoints e;
  // Only the host of the card's URL picks the Kimi site; the path is rebuilt as /coding/v1 whether
  // or not the URL had the version.
  EXPECT_EQ(kimi_coding_base(e, "https://api.kimi.com/coding/v1"),
            e.kimi_global_api + "/coding/v1");
  EXPECT_EQ(kimi_coding_base(e, "https://api.moonshot.cn/coding"), e.kimi_cn_api + "/coding/v1");
}

// The monthly figure is cost / (cost + credits left): 20 + "5" + 0 left and 25 spent give 25 / 50,
// or 50.0. A negative cost counts as zero. Window use is not capped, so 30 of 10 gives 300.0, and
// a window with a zero cap is dropped. A planId that is not a string falls back to the one in
// credits. A top-level windowLimits that is null still wins over the nested one, so the third row
// has no five_hour tier. Missing credits are reported before a missing totalCost.
TEST(CodingPlanParsers, CommandCode) {
  struct Case {
    const char* credits;
    const char* subscription;  // null: none
    const char* summary;
    const char* part;
  } cases[] = {
      {R"({"credits":{"monthlyCredits":20,"purchasedCredits":"5","freeCredits":0,"planId":"c"}})",
       R"({"data":{"currentPeriodEnd":1700000000,"planId":"pro"}})", R"({"totalCost":25})",
       R"("credentialMessage":"pro","success":true,"tiers":[{"name":"monthly","utilization":50.0,"resetsAt":"2023-11-14T22:13:20+00:00")"},
      {R"({"credits":{"planId":"c","windowLimits":{"limited":true,"fiveHour":{"used":30,"cap":10,"resetAt":"r"},"weekly":{"used":1,"cap":0}}}})",
       R"({"data":{"planId":5}})", R"({"totalCost":-3})",
       R"("credentialMessage":"c","success":true,"tiers":[{"name":"five_hour","utilization":300.0,"resetsAt":"r"},{"name":"monthly","utilization":0.0,"resetsAt":null)"},
      {R"({"windowLimits":null,"credits":{"windowLimits":{"limited":true,"fiveHour":{"used":1,"cap":2}}}})",
       nullptr, R"({"totalCost":0})",
       R"("credentialMessage":null,"success":true,"tiers":[{"name":"monthly")"},
      {R"({"credits":5})", nullptr, R"({"totalCost":"10"})",
       R"("tiers":[{"name":"monthly","utilization":100.0)"},
      {R"({})", nullptr, R"({})", R"("error":"Missing 'credits' field in response")"},
      {R"({"credits":{}})", nullptr, R"({"totalCost":"x"})",
       R"("error":"Missing 'totalCost' field in response")"},
  };
  for (const auto& c : cases) {
    const json::Value credits = parse(c.credits);
    const json::Value summary = parse(c.summary);
    // Owns the parsed subscription so that the pointer passed to the parser stays valid for the
    // call; a null pointer means no subscription.
    std::optional<json::Value> sub;
    if (c.subscription != nullptr) {
      sub = parse(c.subscription);
    }
    const std::string got =
        record_json(parse_command_code_quota(credits, sub ? &*sub : nullptr, summary));
    EXPECT_NE(got.find(c.part), std::string::npos) << c.credits << " -> " << got;
  }
}

// Use comes from used_credits or, failing that, from what remains, and is held between 0 and 100:
// 5000 of 1000 gives 100.0. An end_at with date and time is trimmed and read as UTC, while a bare
// date passes through with its blanks. The period is read only beside quota, so one nested inside
// it gives a null reset. A total that is zero or not a number, or a quota with neither used nor
// remaining credits, gives no tier.
TEST(CodingPlanParsers, MimoCredits) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"quota":{"total_credits":1000,"used_credits":250}})",
       R"([{"name":"credits","utilization":25.0,"resetsAt":null}])"},
      {R"({"quota":{"total_credits":1000,"remaining_credits":1000}})",
       R"([{"name":"credits","utilization":0.0,)"},
      {R"({"quota":{"total_credits":1000,"used_credits":5000}})",
       R"([{"name":"credits","utilization":100.0,)"},
      {R"({"quota":{"total_credits":1000,"remaining_credits":2000}})",
       R"([{"name":"credits","utilization":0.0,)"},
      {R"({"quota":{"total_credits":"1000","used_credits":"250"},"period":{"end_at":" 2025-07-31 23:59:59 "}})",
       R"("utilization":25.0,"resetsAt":"2025-07-31T23:59:59+00:00")"},
      {R"({"quota":{"total_credits":10,"used_credits":1},"period":{"end_at":" 2025-07-31 "}})",
       R"("resetsAt":" 2025-07-31 ")"},
      {R"({"quota":{"total_credits":10,"used_credits":1},"period":{"end_at":1700000000}})",
       R"("resetsAt":"2023-11-14T22:13:20+00:00")"},
      {R"({"quota":{"total_credits":10,"used_credits":1,"period":{"end_at":1700000000}}})",
       R"("resetsAt":null)"},
      {R"({"quota":{"total_credits":0,"used_credits":1}})", "[]"},
      {R"({"quota":{"total_credits":"x","used_credits":1}})", "[]"},
      {R"({"quota":{"total_credits":10}})", "[]"},
  };
  for (const auto& [answer, part] : cases) {
    const std::string got = tiers_json(parse_mimo_token_plan(parse(answer)));
    EXPECT_NE(got.find(part), std::string::npos) << answer << " -> " << got;
  }
}

// A positive allowance yields a single monthly tier, (20 - 5) / 20 or 75.0, and the session window
// in that row is ignored. Without one the session and weekly windows are used, as 100 minus the
// remaining percent, held between 0 and 100. An allowance of zero with no windows is reported as
// an account without included credits, while a positive allowance with no balance is a shape
// error.
TEST(CodingPlanParsers, Ollama) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"included":{"balance_usd":5,"allowance_usd":20,"period":{"until":1700000000},"session":{"remaining_percent":1}}})",
       R"("tiers":[{"name":"monthly","utilization":75.0,"resetsAt":"2023-11-14T22:13:20+00:00"}])"},
      {R"({"included":{"balance_usd":25,"allowance_usd":20}})", R"("utilization":0.0)"},
      {R"({"included":{"balance_usd":-5,"allowance_usd":20}})", R"("utilization":100.0)"},
      {R"({"included":{"allowance_usd":20}})", R"("error":"Unexpected balance response shape")"},
      {R"({"included":{"allowance_usd":0}})",
       R"J("error":"No included Ollama Cloud credits on this account (pay-as-you-go)")J"},
      {R"({"included":{"allowance_usd":0,"session":{"remaining_percent":30,"resets_at":"r"},"weekly":{"remaining_percent":130}}})",
       R"("tiers":[{"name":"five_hour","utilization":70.0,"resetsAt":"r"},{"name":"weekly_limit","utilization":0.0)"},
      {R"({"included":{"weekly":{"remaining_percent":-10}}})",
       R"("name":"weekly_limit","utilization":100.0)"},
      {R"({"included":null})", R"("error":"Unexpected balance response shape")"},
      {R"({"included":[1]})", R"("error":"Unexpected balance response shape")"},
  };
  for (const auto& [answer, part] : cases) {
    const std::string got = record_json(ollama_quota_from_answer(parse(answer)));
    EXPECT_NE(got.find(part), std::string::npos) << answer << " -> " << got;
  }
}

TEST(CodingPlanParsers, VolcengineWindowsRegionAndSnippet) {
  // The region is the host label that starts with a known prefix, wherever it stands in the host;
  // even the bare "ap-" is taken. Hosts without such a label, and an empty URL, fall back to
  // cn-beijing.
  EXPECT_EQ(volcengine_region_from_url("https://ark.cn-shanghai.volces.com/api/coding"),
            "cn-shanghai");
  EXPECT_EQ(volcengine_region_from_url("https://ark.volces.com"), "cn-beijing");
  EXPECT_EQ(volcengine_region_from_url(""), "cn-beijing");
  EXPECT_EQ(volcengine_region_from_url("https://ap-.volces.com"), "ap-");
  EXPECT_EQ(volcengine_region_from_url("https://x.ap-southeast-1.volces.com:443"),
            "ap-southeast-1");

  // 25 of 100 gives 25.0, and the reset time is in seconds. A zero quota would divide by zero and
  // "abc" is no number, so the weekly and monthly windows are dropped.
  EXPECT_EQ(
      tiers_json(parse_afp_usage_tiers(parse(
          R"({"AFPFiveHour":{"Quota":100,"Used":25,"ResetTime":1767225600},"AFPWeekly":{"Quota":0,"Used":1},"AFPMonthly":{"Quota":"abc"}})"))),
      R"([{"name":"five_hour","utilization":25.0,"resetsAt":"2026-01-01T00:00:00+00:00"}])");
  EXPECT_EQ(
      tiers_json(parse_afp_usage_tiers(parse(R"({"AFPWeekly":{"Quota":100,"Used":"12.5"}})"))),
      R"([{"name":"weekly_limit","utilization":12.5,"resetsAt":null}])");
  // Usages is not an array here, so QuotaUsage is read instead. The window name is taken from the
  // first of several keys that holds a string, so Level 3 gives way to Type "weekly"; "daily"
  // matches no tier and is dropped. A missing percent counts as 0.0. In the MONTH entry the null
  // ResetTime hides the usable ResetTimestamp. Input order is kept, and a tier name may occur
  // twice.
  EXPECT_EQ(
      tiers_json(parse_coding_plan_usage_tiers(parse(
          R"({"Usages":{},"QuotaUsage":[{"Level":"Session","Percent":40},{"Type":"daily","Percent":10},{"Level":3,"Type":"weekly","UsedPercent":"5"},{"Period":"MONTH","ResetTime":null,"ResetTimestamp":1700000000},{"Window":"5h","ResetTimestamp":1700000000}]})"))),
      R"([{"name":"five_hour","utilization":40.0,"resetsAt":null},{"name":"weekly_limit","utilization":5.0,"resetsAt":null},{"name":"monthly","utilization":0.0,"resetsAt":null},{"name":"five_hour","utilization":0.0,"resetsAt":"2023-11-14T22:13:20+00:00"}])");
  EXPECT_EQ(raw_response_snippet("A", parse(R"({"b": [1, "é"]})")), R"(A={"b":[1,"é"]})");
  const std::string long_text(800, 'x');
  // The limit is 700 characters of the dumped answer, without the "A=" label: the opening quote
  // and 699 of the 800 letters remain, and the closing quote is cut off.
  const std::string snippet = raw_response_snippet("A", json::Value(long_text));
  EXPECT_EQ(snippet, "A=\"" + std::string(699, 'x'));
}

}  // namespace
}  // namespace tallowby::services::coding_plan
