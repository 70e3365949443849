// The xAI account's model list and Grok quota over an application context whose xAI sign-in
// and API are the loopback mock.

#include "services/accounts/xai_oauth/quota.hpp"

#include <gtest/gtest.h>

#include "services/accounts/xai_oauth/manager.hpp"
#include "services/provider/usage_cache.hpp"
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

}  // namespace
}  // namespace tallowby::services::accounts::xai_oauth
