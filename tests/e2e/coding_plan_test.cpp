// The coding-plan quota over the bridge of the real program, headless, with the vendors' origins
// moved to a loopback mock by the override file in the application directory.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "e2e/e2e_support.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::e2e {
namespace {

using proxy::testing::MockRequest;
using proxy::testing::tcp;

constexpr std::string_view kRemains =
    R"({"base_resp":{"status_code":0},"model_remains":[{"model_name":"general",)"
    R"("current_interval_remaining_percent":30,"end_time":1700000000000,)"
    R"("current_weekly_status":1,"current_weekly_remaining_percent":80}]})";

class CodingPlanBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    fs::create_directories(env_.app_dir());
    std::string origin = vendor_.url("/");
    origin.pop_back();
    write_file(env_.app_dir() / "service-endpoints.json",
               json::dump_compact({{"minimax_cn_api", origin},
                                   {"minimax_intl_api", "http://127.0.0.1:1"},
                                   {"volcengine_openapi", origin}}));
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  runtime::Runtime rt_{1, 1};
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  proxy::testing::MockUpstream vendor_{
      rt_, [this](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
        const std::string line = req.head.substr(0, req.head.find("\r\n"));
        const bool key_ok = req.head.find("Bearer mk\r\n") != std::string::npos ||
                            req.head.find("bearer mk\r\n") != std::string::npos;
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }
        const std::string body(key_ok ? kRemains : std::string_view("{}"));
        co_await proxy::testing::write_all(s, proxy::testing::json_answer(body));
      }};
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(CodingPlanBridge, RefusalsAreRecordsAndAMiniMaxKeyShowsTwoWindows) {
  const auto unknown =
      call("get_coding_plan_quota", {{"baseUrl", "https://unknown.example"}, {"apiKey", "k"}});
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  const auto u = json::parse(unknown.body).value();
  EXPECT_EQ(u["tool"], "coding_plan");
  EXPECT_EQ(u["error"], "Unknown coding plan provider");
  EXPECT_EQ(u["credentialStatus"], "not_found");
  EXPECT_TRUE(u["queriedAt"].is_null());
  EXPECT_FALSE(u.contains("zhipuWithoutPlan"));

  const auto volc =
      call("get_coding_plan_quota", {{"baseUrl", "https://ark.cn-beijing.volces.com/api/coding/v3"},
                                     {"apiKey", "k"},
                                     {"accessKeyId", "AK"}});
  ASSERT_EQ(volc.status, 200) << volc.body;
  EXPECT_EQ(json::parse(volc.body).value()["error"],
            "Volcengine usage query needs the account AccessKey ID + Secret (not the inference "
            "API key)");

  const auto minimax = call("get_coding_plan_quota",
                            {{"baseUrl", "https://api.minimaxi.com/anthropic"}, {"apiKey", "mk"}});
  ASSERT_EQ(minimax.status, 200) << minimax.body;
  const auto m = json::parse(minimax.body).value();
  EXPECT_TRUE(m["success"].get<bool>()) << minimax.body;
  ASSERT_EQ(m["tiers"].size(), 2u) << minimax.body;
  EXPECT_EQ(m["tiers"][0]["name"], "five_hour");
  EXPECT_EQ(m["tiers"][0]["utilization"], 70.0);
  EXPECT_EQ(m["tiers"][0]["resetsAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(m["tiers"][1]["name"], "weekly_limit");
  EXPECT_EQ(lines(),
            std::vector<std::string>{"GET /v1/api/openplatform/coding_plan/remains HTTP/1.1"});
}

TEST_F(CodingPlanBridge, AnUnreachableVendorFailsWithTheNetworkText) {
  const auto r =
      call("get_coding_plan_quota", {{"baseUrl", "https://api.minimax.io/v1"}, {"apiKey", "mk"}});
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.body.find("Network error: "), std::string::npos) << r.body;
}

TEST_F(CodingPlanBridge, ATokenPlanCardAnswersTheMiniMaxRows) {
  const json::Value card = {{"id", "mm"},
                            {"name", "MiniMax"},
                            {"settingsConfig",
                             {{"env",
                               {{"ANTHROPIC_BASE_URL", "https://api.minimaxi.com/anthropic"},
                                {"ANTHROPIC_AUTH_TOKEN", "mk"}}}}},
                            {"meta",
                             {{"usage_script",
                               {{"enabled", true},
                                {"language", "javascript"},
                                {"code", ""},
                                {"templateType", "token_plan"}}}}}};
  const auto added =
      call("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.body, "true") << added.body;
  const auto r = call("queryProviderUsage", {{"providerId", "mm"}, {"app", "claude"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto v = json::parse(r.body).value();
  ASSERT_TRUE(v["success"].get<bool>()) << r.body;
  ASSERT_EQ(v["data"].size(), 2u) << r.body;
  EXPECT_EQ(v["data"][0]["planName"], "five_hour");
  EXPECT_EQ(v["data"][0]["used"], 70.0);
  EXPECT_EQ(v["data"][0]["remaining"], 30.0);
  EXPECT_EQ(v["data"][0]["unit"], "%");
  EXPECT_EQ(v["data"][0]["extra"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(v["data"][1]["planName"], "weekly_limit");
}

}  // namespace
}  // namespace tallowby::e2e
