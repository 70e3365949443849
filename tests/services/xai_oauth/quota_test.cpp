// The xAI account's model list and Grok quota over an application context whose xAI sign-in
// and API are the loopback mock.

#include "services/accounts/xai_oauth/quota.hpp"

#include <gtest/gtest.h>

#include "services/accounts/xai_oauth/manager.hpp"
#include "core/json_expiry.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/subscription/vendor_mock.hpp"
#include "services/test_app_context.hpp"
#include "services/xai_oauth/xai_oauth_fixture.hpp"

namespace tallowby::services::accounts::xai_oauth {
namespace {

using tallowby::testing::http_answer;
using testing::access_for;
using testing::token_reply;
using testing::XaiOAuthTest;

class XaiQuotaTest : public XaiOAuthTest {
 protected:
  XaiQuotaTest() {
    ctx_->endpoints = mock_.endpoints();
    ctx_->endpoints.xai_api = signin_.origin() + "/v1";
    ctx_->endpoints.xai_auth_issuer = signin_.origin();
  }
  tallowby::testing::TestAppContext ctx_;
};

TEST_F(XaiQuotaTest, TheModelsReplyIsReadAndSortedByBytes) {
  struct Case {
    std::string body;
    std::optional<std::string> ids;  // none: not a models reply
  };
  const Case cases[] = {
      {R"({"data":[{"id":"grok-b"},{"id":"grok-a","owned_by":"xai"},{"id":"Grok-c"}]})",
       "Grok-c,grok-a,grok-b"},
      {R"({"data":[{"id":"m","owned_by":"1"},{"id":"m","owned_by":"2"},{"id":"l"}],"x":1})",
       "l,m,m"},
      {R"({"data":[]})", ""},
      {R"({"object":"list"})", std::nullopt},
      {R"({"data":[{"owned_by":"x"}]})", std::nullopt},
      {R"({"data":[{"id":"a","id":"b"}]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto list = parse_xai_models_reply(c.body);
    std::optional<std::string> ids;
    if (list) {
      std::string joined;
      for (const auto& m : *list) {
        joined += (joined.empty() ? "" : ",") + m.id;
      }
      ids = joined;
    }
    EXPECT_EQ(ids, c.ids) << c.body;
  }
  auto same = parse_xai_models_reply(cases[1].body);
  EXPECT_EQ((*same)[1].owned_by, "1");
  EXPECT_EQ(json::dump_compact(xai_models_json({{"a", std::nullopt}, {"b", "x"}})),
            R"([{"id":"a","ownedBy":null},{"id":"b","ownedBy":"x"}])");
}

TEST_F(XaiQuotaTest, TheModelListUsesTheAccountsBearer) {
  write_store({account("u1", "rt")});
  signin_.route(token_path(), token_reply(access_for("u1"), std::nullopt));
  signin_.route("/v1/models", http_answer(200, "OK", R"({"data":[{"id":"z"},{"id":"a"}]})"));
  auto m = make();
  auto list = run(get_xai_oauth_models(*ctx_, *m, std::string("  ")));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a");
  const auto seen = signin_.seen().back();
  EXPECT_EQ(seen.path, "/v1/models");
  EXPECT_NE(seen.head.find("Bearer " + access_for("u1")), std::string::npos);

  signin_.route("/v1/models", http_answer(401, "Unauthorized", "{}"));
  EXPECT_EQ(run(get_xai_oauth_models(*ctx_, *m, std::string(" u1 "))).error(),
            "xAI models request failed: HTTP 401 Unauthorized");
  signin_.route("/v1/models", http_answer(200, "OK", "{}"));
  EXPECT_EQ(run(get_xai_oauth_models(*ctx_, *m, std::nullopt)).error(),
            "xAI models response was not valid JSON");
  EXPECT_EQ(run(get_xai_oauth_models(*ctx_, *m, std::string("nobody"))).error(),
            "xAI OAuth token unavailable: 账号不存在: nobody");
}

TEST_F(XaiQuotaTest, WithoutAnAccountTheQuotaIsNotFoundAndNothingIsCached) {
  auto m = make();
  EXPECT_EQ(run(get_xai_oauth_models(*ctx_, *m, std::nullopt)).error(),
            "No usable xAI account available");
  auto run_ = run(run_xai_oauth_quota(*ctx_, *m, std::nullopt));
  ASSERT_TRUE(run_.quota);
  EXPECT_FALSE(run_.account_id);
  EXPECT_EQ(run_.quota->tool, "xai_oauth");
  EXPECT_EQ(run_.quota->credential_status, models::CredentialStatus::NotFound);
  EXPECT_FALSE(run_.quota->success);

  // An unknown account is a quota marked expired, cached under its id.
  auto unknown = run(run_xai_oauth_quota(*ctx_, *m, std::string("ghost")));
  ASSERT_TRUE(unknown.quota);
  EXPECT_EQ(unknown.quota->credential_status, models::CredentialStatus::Expired);
  EXPECT_EQ(unknown.quota->credential_message, "xAI OAuth token unavailable: 账号不存在: ghost");
  EXPECT_TRUE(
      ctx_->usage_cache->xai_account_quota_summary("ghost", [](const auto&) { return true; }));

  // A token endpoint that fails for now is an error, not a quota.
  write_store({account("u1", "rt")});
  signin_.route(token_path(), http_answer(502, "Bad Gateway", "{}"));
  auto m2 = make();
  auto failing = run(query_grok_quota_via_xai_oauth(*ctx_, *m2, std::string("u1"), true));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "xAI OAuth token unavailable: OAuth Token 获取失败: HTTP 502");
}

// The success road: the account's token reads the Grok credits and plan, the quota names the
// account's tool and is cached under the account.
TEST_F(XaiQuotaTest, TheGrokQuotaIsReadWithTheAccountsToken) {
  using tallowby::testing::grok::credits_message;
  using tallowby::testing::grok::frame;
  write_store({account("u1", "rt")});
  signin_.route(token_path(), token_reply(access_for("u1"), std::nullopt));
  const std::int64_t reset = core::now_unix_seconds() + 6 * 86400;
  const std::string billing = "/grok_api_v2.GrokBuildBilling/GetGrokCreditsConfig";
  mock_.route(billing, http_answer(200, "OK",
                                   frame(0, credits_message(30.0f, static_cast<std::uint64_t>(reset))) +
                                       frame(0x80, "grpc-status: 0\r\n"),
                                   "Content-Type: application/grpc-web+proto\r\n"));
  mock_.route("/v1/settings", http_answer(200, "OK", R"({"subscription_tier":"supergrok"})"));
  auto m = make();
  auto done = run(run_xai_oauth_quota(*ctx_, *m, std::string(" u1 ")));
  EXPECT_EQ(done.account_id, "u1");
  ASSERT_TRUE(done.quota) << done.quota.error();
  EXPECT_TRUE(done.quota->success) << done.quota->error.value_or("");
  EXPECT_EQ(done.quota->tool, "xai_oauth");
  EXPECT_EQ(done.quota->credential_status, models::CredentialStatus::Valid);
  EXPECT_EQ(done.quota->plan_name, "SuperGrok");
  ASSERT_EQ(done.quota->tiers.size(), 1u);
  EXPECT_EQ(done.quota->tiers[0].utilization, 30);
  std::size_t bearer = 0;
  for (const auto& seen : mock_.seen()) {
    if (seen.path == billing || seen.path == "/v1/settings") {
      EXPECT_EQ(seen.header("authorization"), "Bearer " + access_for("u1")) << seen.path;
      ++bearer;
    }
  }
  EXPECT_EQ(bearer, 2u);
  EXPECT_TRUE(
      ctx_->usage_cache->xai_account_quota_summary("u1", [](const auto&) { return true; }));
}

}  // namespace
}  // namespace tallowby::services::accounts::xai_oauth
