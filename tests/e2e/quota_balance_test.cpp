// The quota and balance commands of the real program, headless, with the vendor origins moved
// to a loopback mock by the override file in the application directory.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "e2e/e2e_support.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::e2e {
namespace {

using proxy::testing::json_answer;
using proxy::testing::MockRequest;
using proxy::testing::tcp;

class QuotaBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    fs::create_directories(env_.app_dir());
    std::string origin = vendor_.url("/");
    origin.pop_back();
    write_file(env_.app_dir() / "service-endpoints.json",
               json::dump_compact({{"deepseek_api", origin}, {"anthropic_api", origin}}));
    write_file(env_.home / ".claude" / ".credentials.json",
               R"({"claudeAiOauth":{"accessToken":"claude-token"}})");
    origin_ = origin;
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }

  runtime::Runtime rt_{1, 1};
  std::mutex mu_;  // guards paths_
  std::vector<std::string> paths_;
  proxy::testing::MockUpstream vendor_{
      rt_, [this](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
        const std::string line = req.head.substr(0, req.head.find("\r\n"));
        {
          std::lock_guard lock(mu_);
          paths_.push_back(line);
        }
        if (line.find("/user/balance") != std::string::npos) {
          co_await proxy::testing::write_all(
              s, json_answer(R"({"balance_infos":[{"currency":"USD","total_balance":"4.2"}]})"));
        } else {
          co_await proxy::testing::write_all(
              s,
              json_answer(R"({"five_hour":{"utilization":12,"resets_at":"2030-01-01T00:00:00Z"},)"
                          R"("seven_day":{"utilization":34}})"));
        }
      }};
  std::string origin_;
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(QuotaBridge, BalancesOverTheBridge) {
  const auto blank =
      call("get_balance", {{"baseUrl", "https://api.deepseek.com"}, {"apiKey", " "}});
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, R"({"success":false,"error":"API key is empty"})");
  const auto unknown =
      call("get_balance", {{"baseUrl", "https://unknown.example"}, {"apiKey", "sk"}});
  EXPECT_EQ(unknown.body, R"({"success":false,"error":"Unknown balance provider"})");
  const auto deepseek = call("get_balance", {{"baseUrl", origin_ + "/v1"}, {"apiKey", "sk-ds"}});
  ASSERT_EQ(deepseek.status, 200) << deepseek.body;
  EXPECT_EQ(
      deepseek.body,
      R"({"success":true,"data":[{"planName":"USD","isValid":true,"remaining":4.2,"unit":"USD"}]})");
  std::lock_guard lock(mu_);
  EXPECT_EQ(paths_, std::vector<std::string>{"GET /user/balance HTTP/1.1"});
}

TEST_F(QuotaBridge, AClaudeAccountIdThatIsAPathAnswersTheEmptyRecord) {
  const auto r = call("get_claude_account_quota", {{"accountId", "../x"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto v = json::parse(r.body).value();
  EXPECT_EQ(v["tool"], "claude");
  EXPECT_EQ(v["credentialStatus"], "not_found");
  EXPECT_TRUE(v["queriedAt"].is_null());
}

TEST_F(QuotaBridge, AnOfficialClaudeCardShowsItsSubscriptionWindows) {
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  const json::Value card = {{"id", "official"},
                            {"name", "Claude Official"},
                            {"settingsConfig", {{"env", json::Value::object()}}},
                            {"meta",
                             {{"usage_script",
                               {{"enabled", true},
                                {"language", "javascript"},
                                {"code", ""},
                                {"templateType", "official_subscription"}}}}}};
  const auto added =
      call("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.body, "true") << added.body;
  const auto r = call("queryProviderUsage", {{"providerId", "official"}, {"app", "claude"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto v = json::parse(r.body).value();
  ASSERT_TRUE(v["success"].get<bool>()) << r.body;
  ASSERT_EQ(v["data"].size(), 2u) << r.body;
  EXPECT_EQ(v["data"][0]["planName"], "five_hour");
  EXPECT_EQ(v["data"][0]["used"], 12.0);
  EXPECT_EQ(v["data"][1]["planName"], "seven_day");
  EXPECT_TRUE(events.wait_event("usage-cache-updated", kWait));
  EXPECT_TRUE(events.wait_text("five_hour", kWait));
  std::lock_guard lock(mu_);
  EXPECT_EQ(paths_, std::vector<std::string>{"GET /api/oauth/usage HTTP/1.1"});
}

}  // namespace
}  // namespace tallowby::e2e
