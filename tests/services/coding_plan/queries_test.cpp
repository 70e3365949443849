/*
 * Runs whole quota queries against a local mock server and checks both the resulting record and
 * the requests that arrived. A test registers answers per path, builds its environment with
 * plan_env, asks, and then reads mock_.seen(). That list grows for the whole test, so indexes and
 * counts include earlier queries, and registering a path again replaces its answer. A refusal by
 * the vendor or bad input still gives a record with an error inside, while a failed connection
 * fails the outcome itself.
 */
#include <gtest/gtest.h>

#include "models/record_impl.hpp"
#include "services/coding_plan/vendors.hpp"
#include "services/coding_plan/volcengine.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::coding_plan {
namespace {

using testing::http_answer;

// Nothing is expected to listen on this port, so a connection fails at once. It serves to provoke
// network errors and to prove that an endpoint is not used.
constexpr const char* kClosed = "http://127.0.0.1:1";

class CodingPlanQueryTest : public testing::VendorTest {
 protected:
  CodingPlanEnv plan_env() {
    // The lambda captures this local copy and not the fixture, so it does not depend on the
    // fixture's this pointer.
    auto client = client_;
    CodingPlanEnv e{
        .client = [client] { return client; }, .endpoints = mock_.endpoints(), .clock = {}};
    // A fixed clock makes the signing date in the Volcengine headers predictable.
    e.clock = [] {
      return std::chrono::system_clock::time_point{std::chrono::seconds{1767323045}};
    };  // 2026-01-02T03:04:05Z
    return e;
  }
  CodingPlanOutcome ask(const CodingPlanEnv& env, const CodingPlanQuery& query) {
    return run(query_coding_plan_quota(env, query));
  }
  std::vector<std::string> header_names(const testing::SeenRequest& r) {
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) {
      // Leaves out transport headers, so the lists compared hold the remaining names in the order
      // they arrived. The comparison relies on names being stored in lower case.
      if (n != "host" && n != "content-length" && n != "user-agent" && n != "accept-encoding" &&
          n != "connection") {
        names.push_back(n);
      }
    }
    return names;
  }
};

// Each row breaks one or more rules, and the expected message shows which check comes first. An
// explicit team provider, in any letter case, beats the MiniMax URL. An unknown host is reported
// before a blank key. In the last row the leading blank keeps " zhipu_team" from being recognised,
// so the URL decides and the plain empty-key message appears instead of the team one.
TEST_F(CodingPlanQueryTest, RefusedInputsInOrderAndNothingSent) {
  const auto env = plan_env();
  struct Case {
    CodingPlanQuery query;
    const char* error;
  } cases[] = {
      {{.base_url = "https://api.minimax.io",
        .api_key = "k",
        .coding_plan_provider = "ZHIPU_Team",
        .team_organization_id = " ",
        .team_project_id = "p"},
       "Zhipu team plan needs the API key + organization ID + project ID"},
      {{.base_url = "https://ark.cn-beijing.volces.com/api/coding",
        .api_key = "",
        .access_key_id = "  ",
        .secret_access_key = "s"},
       "Volcengine usage query needs the account AccessKey ID + Secret (not the inference API "
       "key)"},
      {{.base_url = "https://example.com", .api_key = " "}, "Unknown coding plan provider"},
      {{.base_url = "https://api.minimax.io", .api_key = "   "}, "API key is empty"},
      {{.base_url = "https://api.minimax.io",
        .api_key = "",
        .coding_plan_provider = " zhipu_team",
        .team_organization_id = "o",
        .team_project_id = "p"},
       "API key is empty"},
  };
  for (const auto& c : cases) {
    auto r = ask(env, c.query);
    ASSERT_TRUE(r) << c.error;
    EXPECT_EQ(r->quota.error, c.error);
    EXPECT_EQ(r->quota.credential_status, models::CredentialStatus::NotFound);
    // No query time is set, because the input was refused before a request was made.
    EXPECT_EQ(r->quota.queried_at, std::nullopt);
    EXPECT_FALSE(r->zhipu_without_plan);
  }
  // Checked once after the loop: none of the rows may have sent anything.
  EXPECT_TRUE(mock_.seen().empty());
}

TEST_F(CodingPlanQueryTest, ZhipuTeamPlanAsksTheChinaSiteWithTeamHeaders) {
  mock_.route("/api/monitor/usage/quota/limit?type=2",
              http_answer(200, "OK", R"({"success":false,"msg":"coding plan not found"})"));
  auto env = plan_env();
  // The z.ai base URL would lead to this endpoint. With it closed, the query can succeed only if
  // the team provider sends it to the other Zhipu site.
  env.endpoints.zhipu_intl = kClosed;
  const CodingPlanQuery q{.base_url = "https://api.z.ai/api",
                          .api_key = " zk ",
                          .coding_plan_provider = "zhipu_team",
                          .team_organization_id = " org ",
                          .team_project_id = "proj"};
  auto r = ask(env, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quota.error, "API error: coding plan not found");
  // The message has the wording that raises the flag for a personal key, so this shows that the
  // team path skips that step.
  EXPECT_FALSE(r->zhipu_without_plan) << "a team plan never sets the flag";
  ASSERT_EQ(mock_.seen().size(), 1u);
  const testing::SeenRequest seen = mock_.seen()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(header_names(seen),
            (std::vector<std::string>{"authorization", "bigmodel-organization", "bigmodel-project",
                                      "content-type", "accept-language"}));
  // Zhipu gets the bare key with no Bearer scheme, and the blanks around the organization are
  // trimmed before sending.
  EXPECT_EQ(seen.header("authorization").find("Bearer"), std::string::npos);
  EXPECT_EQ(seen.header("bigmodel-organization"), "org");
}

TEST_F(CodingPlanQueryTest, ZhipuPersonalKeyWithoutPlanRaisesTheFlag) {
  mock_.route("/api/monitor/usage/quota/limit",
              http_answer(200, "OK", R"({"success":false,"msg":"Coding-Plan not found"})"));
  auto env = plan_env();
  env.endpoints.zhipu_intl = kClosed;  // a China-site base URL must not go abroad
  const CodingPlanQuery q{.base_url = "https://open.bigmodel.cn/api/anthropic", .api_key = "zk"};
  auto r = ask(env, q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->zhipu_without_plan);
  // The personal request also carries the key without a scheme.
  EXPECT_EQ(mock_.seen().at(0).header("authorization"), "zk");
}

TEST_F(CodingPlanQueryTest, MiniMaxTwoWindowsAndTheKeyAsGiven) {
  mock_.route(
      "/v1/api/openplatform/coding_plan/remains",
      http_answer(
          200, "OK",
          R"({"base_resp":{"status_code":0},"model_remains":[{"model_name":"general","current_interval_remaining_percent":30,"end_time":1700000000000,"current_weekly_status":1,"current_weekly_remaining_percent":80}]})"));
  const auto env = plan_env();
  const CodingPlanQuery q{.base_url = "https://api.minimaxi.com/anthropic", .api_key = "mk "};
  auto r = ask(env, q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->quota.tiers.size(), 2u);
  // 100 - 30 remaining. The weekly tier is present because its status is the integer 1.
  EXPECT_EQ(r->quota.tiers[0].utilization, 70);
  EXPECT_EQ(r->quota.tiers[1].name, "weekly_limit");
  // The key goes out as given, its trailing blank included.
  EXPECT_EQ(mock_.seen().at(0).header("authorization"), "Bearer mk ");
  EXPECT_EQ(header_names(mock_.seen().at(0)),
            (std::vector<std::string>{"authorization", "content-type"}));
}

// The same status means different things per vendor. A 403 from OpenCode Go or Ollama says the key
// works but the account has no access, so the credential stays valid; MiMo and MiniMax treat 403
// as a rejected key. A 401 expires the credential in each row that has one. A 500 says nothing
// about the key, so it stays valid and the body is quoted in the error.
TEST_F(CodingPlanQueryTest, VendorStatusRules) {
  const auto env = plan_env();
  struct Case {
    const char* base_url;
    const char* path;
    int status;
    const char* reason;
    models::CredentialStatus credential;
    const char* error;
  } cases[] = {
      {"https://opencode.ai/zen/go", "/zen/go/v1/usage", 403, "Forbidden",
       models::CredentialStatus::Valid,
       "API key is valid but has no OpenCode Go subscription (HTTP 403)"},
      {"https://opencode.ai/zen/go", "/zen/go/v1/usage", 401, "Unauthorized",
       models::CredentialStatus::Expired, "Authentication failed (HTTP 401 Unauthorized)"},
      {"https://ollama.com", "/api/balance", 403, "Forbidden", models::CredentialStatus::Valid,
       "Ollama account is suspended (HTTP 403)"},
      {"https://ollama.com", "/api/balance", 401, "Unauthorized", models::CredentialStatus::Expired,
       "Authentication failed (HTTP 401 Unauthorized)"},
      {"https://token-plan-cn.xiaomimimo.com", "/v1/platform/token_plan", 401, "Unauthorized",
       models::CredentialStatus::Expired,
       "Authentication failed (HTTP 401): use the Token Plan API key (tp-...)"},
      {"https://token-plan-cn.xiaomimimo.com", "/v1/platform/token_plan", 403, "Forbidden",
       models::CredentialStatus::Expired,
       "MiMo rejected this API key: region not supported or blocked by risk control (HTTP 403)"},
      {"https://api.kimi.com/coding/v1", "/coding/v1/usages", 500, "Internal Server Error",
       models::CredentialStatus::Valid, "API error (HTTP 500 Internal Server Error): oops"},
      {"https://api.minimax.io", "/v1/api/openplatform/coding_plan/remains", 403, "Forbidden",
       models::CredentialStatus::Expired, "Authentication failed (HTTP 403 Forbidden)"},
  };
  for (const auto& c : cases) {
    // Registered inside the loop because some rows share a path with a different status; each must
    // replace the answer before its query is sent.
    mock_.route(c.path, http_answer(c.status, c.reason, "oops", "Content-Type: text/plain\r\n"));
    const CodingPlanQuery q{.base_url = c.base_url, .api_key = "k"};
    auto r = ask(env, q);
    ASSERT_TRUE(r) << c.error;
    EXPECT_EQ(r->quota.error, c.error);
    EXPECT_EQ(r->quota.credential_status, c.credential) << c.error;
    EXPECT_FALSE(r->quota.success);
  }
  // One request per row and no reset in between, so index 6 is the seventh row, the Kimi one.
  EXPECT_EQ(mock_.seen().at(6).path, "/coding/v1/usages");
  EXPECT_EQ(mock_.seen().at(6).header("authorization"), "Bearer k");
}

TEST_F(CodingPlanQueryTest, UnreachableVendorFailsTheQuery) {
  auto env = plan_env();
  env.endpoints.minimax_intl_api = kClosed;
  const CodingPlanQuery q{.base_url = "https://api.minimax.io", .api_key = "k"};
  auto r = ask(env, q);
  // With no HTTP answer there is nothing to build a record from, so the outcome itself fails,
  // unlike the status errors above.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Network error: ")) << r.error();
}

TEST_F(CodingPlanQueryTest, ZenMuxAsksTheCardsOwnBaseUrl) {
  auto env = plan_env();
  // Makes detection accept the mock's host as ZenMux. The request then goes to the base URL of the
  // query itself, so no other endpoint has to be redirected.
  env.endpoints.zenmux_domain = "127.0.0.1";
  mock_.route(
      "/api/v1/plan",
      http_answer(
          200, "OK",
          R"({"success":true,"data":{"quota_5_hour":{"usage_percentage":0.5},"plan":{"tier":"pro"},"account_status":"ok"}})"));
  const CodingPlanQuery q{.base_url = mock_.origin() + "/api/v1/plan", .api_key = "zm"};
  auto r = ask(env, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quota.credential_message, "pro (ok)");
  EXPECT_EQ(r->quota.tiers.at(0).utilization, 50);
  EXPECT_EQ(mock_.seen().at(0).header("authorization"), "Bearer zm");
}

// The requests depend on each other. The first gives the organization id, whose blank is sent as a
// plus sign in the three that follow; the subscription gives the plan name and the period start,
// which becomes the since parameter of the summary. With 20 + 5 credits left and 25 spent, use is
// 25 / 50, or 50.
TEST_F(CodingPlanQueryTest, CommandCodeAsksFourQuestionsInOrder) {
  mock_.route("/alpha/whoami?limits=1", http_answer(200, "OK", R"({"org":{"id":"o 1"}})"));
  mock_.route("/alpha/billing/credits?orgId=o+1",
              http_answer(200, "OK", R"({"credits":{"monthlyCredits":20,"purchasedCredits":5}})"));
  mock_.route(
      "/alpha/billing/subscriptions?orgId=o+1",
      http_answer(200, "OK", R"({"data":{"currentPeriodStart":"2026-01-01","planId":"pro"}})"));
  mock_.route("/alpha/usage/summary?since=2026-01-01&orgId=o+1",
              http_answer(200, "OK", R"({"totalCost":25})"));
  const auto env = plan_env();
  const CodingPlanQuery q{.base_url = "https://api.commandcode.ai/provider", .api_key = "cc"};
  auto r = ask(env, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quota.credential_message, "pro");
  EXPECT_EQ(r->quota.tiers.at(0).utilization, 50);
  ASSERT_EQ(mock_.seen().size(), 4u);
  EXPECT_EQ(mock_.seen()[3].path, "/alpha/usage/summary?since=2026-01-01&orgId=o+1");

  // A refused subscription request ends the query; the summary is never asked.
  mock_.route("/alpha/billing/subscriptions?orgId=o+1", http_answer(403, "Forbidden", "no"));
  auto refused = ask(env, q);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->quota.error, "API error (HTTP 403 Forbidden): no");
  // Command Code's 403 at this step does not mark the key as expired.
  EXPECT_EQ(refused->quota.credential_status, models::CredentialStatus::Valid);
  // Four requests from the first query plus three from this one: whoami, credits and
  // subscriptions.
  EXPECT_EQ(mock_.seen().size(), 7u);
}

// Volcengine is asked through two signed actions. An empty GetAFPUsage result leads on to
// GetCodingPlanUsage, whose windows are then used. The region comes from the base URL, and the
// inference key may be empty because only the access key pair signs.
TEST_F(CodingPlanQueryTest, VolcengineSignedHeadersAndTheTwoActions) {
  mock_.route("/?Action=GetAFPUsage&Region=cn-shanghai&Version=2024-01-01",
              http_answer(200, "OK", R"({"Result":{}})"));
  mock_.route(
      "/?Action=GetCodingPlanUsage&Region=cn-shanghai&Version=2024-01-01",
      http_answer(200, "OK", R"({"Result":{"QuotaUsage":[{"Level":"Session","Percent":40}]}})"));
  const auto env = plan_env();
  const CodingPlanQuery q{.base_url = "https://ark.cn-shanghai.volces.com/api/coding/v3",
                          .api_key = "",
                          .access_key_id = " AKID ",
                          .secret_access_key = " secret "};
  auto r = ask(env, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quota.credential_message, "Coding Plan");
  EXPECT_EQ(r->quota.tiers.at(0).name, "five_hour");
  ASSERT_EQ(mock_.seen().size(), 2u);
  const testing::SeenRequest first = mock_.seen()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.body, "");
  // The host header is signed as well, but header_names filters it out, so it is missing from this
  // list.
  EXPECT_EQ(header_names(first), (std::vector<std::string>{"x-date", "x-content-sha256",
                                                           "content-type", "authorization"}));
  EXPECT_EQ(first.header("x-date"), "20260102T030405Z");
  EXPECT_EQ(first.header("content-type"), "application/json; charset=utf-8");
  const std::string auth = first.header("authorization");
  // The scope repeats the date of x-date and the region, and the access key id appears without its
  // blanks. The signature value itself is not pinned.
  EXPECT_TRUE(
      auth.starts_with("HMAC-SHA256 Credential=AKID/20260102/cn-shanghai/ark/request, "
                       "SignedHeaders=host;x-date;x-content-sha256;content-type, Signature="))
      << auth;
  // The secret only goes into the signature and must not show up in the header.
  EXPECT_EQ(auth.find("secret"), std::string::npos);

  // Both without windows: the raw answers; an API error hides them.
  mock_.route("/?Action=GetCodingPlanUsage&Region=cn-shanghai&Version=2024-01-01",
              http_answer(200, "OK", R"({"Result":{"QuotaUsage":[]}})"));
  auto none = ask(env, q);
  ASSERT_TRUE(none);
  EXPECT_EQ(
      none->quota.error,
      R"(No active subscription found (signature OK). Raw: GetAFPUsage={"Result":{}} || GetCodingPlanUsage={"Result":{"QuotaUsage":[]}})");
  mock_.route("/?Action=GetAFPUsage&Region=cn-shanghai&Version=2024-01-01",
              http_answer(500, "Internal Server Error", "oops", "Content-Type: text/plain\r\n"));
  auto api = ask(env, q);
  ASSERT_TRUE(api);
  // The failed action is named in front of the error, and the raw answer of the other action is
  // left out.
  EXPECT_EQ(api->quota.error, "GetAFPUsage: API error (HTTP 500 Internal Server Error): oops");

  // A refusal of the first action ends the query at once.
  mock_.route("/?Action=GetAFPUsage&Region=cn-shanghai&Version=2024-01-01",
              http_answer(403, "Forbidden", "{}"));
  // Earlier queries in this test are already in the list, so the check below counts from here.
  const std::size_t before = mock_.seen().size();
  auto refused = ask(env, q);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->quota.credential_status, models::CredentialStatus::Expired);
  EXPECT_EQ(refused->quota.error, std::string("Authentication failed (HTTP 403 Forbidden). ") +
                                      std::string(kVolcengineHint));
  // Exactly one more request: after a refused key the second action is not tried.
  EXPECT_EQ(mock_.seen().size(), before + 1);

  auto closed = plan_env();
  closed.endpoints.volcengine_openapi = kClosed;
  auto failed = ask(closed, q);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("GetAFPUsage: Network error: ")) << failed.error();
}

// Sorts raw replies into success, authentication errors and other API errors. A 200 may still
// carry an error, either under ResponseMetadata or at the top level, and the third row shows the
// second place being used when the first has none. The error code decides the kind, so a 400 with
// InvalidAuthToken is still Auth. Auth messages end with the hint. A code that is not a string,
// such as 7, is no error, while an empty body cannot be parsed and counts as Api.
TEST_F(CodingPlanQueryTest, VolcengineReplyClassification) {
  const auto env = plan_env();
  const std::string region = "cn-beijing";
  const std::string id = "AKID";
  const std::string secret = "s";
  const std::string action = "GetAFPUsage";
  const std::string path = "/?Action=GetAFPUsage&Region=cn-beijing&Version=2024-01-01";
  using K = VolcengineCallError::Kind;
  const std::string hint(kVolcengineHint);
  struct Case {
    std::string answer;
    std::optional<K> kind;  // none: success
    std::string message;
  } cases[] = {
      {http_answer(
           200, "OK",
           R"({"ResponseMetadata":{"Error":{"Code":"SignatureDoesNotMatch","Message":"x"}}})"),
       K::Auth, "Authentication failed (SignatureDoesNotMatch): x. " + hint},
      {http_answer(200, "OK",
                   R"({"ResponseMetadata":{"Error":{"Code":"InvalidParameter","Message":"bad"}}})"),
       K::Api, "API error (InvalidParameter): bad"},
      {http_answer(200, "OK", R"({"ResponseMetadata":{},"Error":{"Code":"AccessDenied"}})"),
       K::Auth, "Authentication failed (AccessDenied): . " + hint},
      {http_answer(200, "OK", R"({"Error":{"Code":7}})"), std::nullopt, ""},
      {http_answer(400, "Bad Request",
                   R"({"ResponseMetadata":{"Error":{"Code":"InvalidAuthToken","Message":"m"}}})"),
       K::Auth, "Authentication failed (HTTP 400 Bad Request, InvalidAuthToken): m. " + hint},
      {http_answer(400, "Bad Request", R"({"Error":{"Code":"Throttled","Message":"m"}})"), K::Api,
       "API error (HTTP 400 Bad Request, Throttled): m"},
      {http_answer(200, "OK", ""), K::Api, "Failed to parse response: "},
  };
  for (const auto& c : cases) {
    mock_.route(path, c.answer);
    auto r = run(volcengine_signed_post(env, region, id, secret, action));
    if (!c.kind) {
      EXPECT_TRUE(r) << c.answer;
      continue;
    }
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().kind, *c.kind) << c.answer;
    // An expected text ending in a colon and a blank is a prefix only, because the JSON parser's
    // own wording follows it.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace tallowby::services::coding_plan
