// A single-token Copilot store in the real program, headless: the first usage query migrates it
// against a loopback GitHub (named by the override file; the public domain stays as it is) and
// rewrites the store in the current form, the model list exchanges the token once, and the
// Copilot CLI's own sign-in is paired with the migrated account.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::e2e {
namespace {

using proxy::testing::json_answer;

class CopilotAccountsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    fs::create_directories(env_.app_dir());
    origin_ = "http://127.0.0.1:" + std::to_string(vendor_.port());
    write_file(env_.app_dir() / "service-endpoints.json",
               json::dump_compact({{"github_api", origin_}, {"copilot_api", origin_}}));
    write_file(store_file(), R"({"github_token":"gho_legacy_secret"})");
    fs::permissions(store_file(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    write_file(
        env_.home / ".copilot" / "config.json",
        R"({"banner":"never","lastLoggedInUser":{"host":"https://github.com","login":"Octo"},"loggedInUsers":[]})");
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path store_file() const { return env_.app_dir() / "copilot_auth.json"; }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

  std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
  std::string origin_;
  MockProvider vendor_{[this](const std::string& head, const std::string&) {
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (head.starts_with("get /user ")) {
      return json_answer(R"({"login":"octo","id":4242,"avatar_url":null})");
    }
    if (head.starts_with("get /copilot_internal/v2/token ")) {
      return json_answer(R"({"token":"cop-exchanged-secret","expires_at":4102444800})");
    }
    if (head.starts_with("get /copilot_internal/user ")) {
      return json_answer(json::dump_compact({{"copilot_plan", "individual"},
                                             {"quota_reset_date", "2026-02-01"},
                                             {"quota_snapshots",
                                              {{"chat",
                                                {{"entitlement", 0},
                                                 {"remaining", 0},
                                                 {"percent_remaining", 100},
                                                 {"unlimited", true}}},
                                               {"completions",
                                                {{"entitlement", 0},
                                                 {"remaining", 0},
                                                 {"percent_remaining", 100},
                                                 {"unlimited", true}}},
                                               {"premium_interactions",
                                                {{"entitlement", 300},
                                                 {"remaining", 120},
                                                 {"percent_remaining", 40.0},
                                                 {"unlimited", false}}}}},
                                             {"endpoints", {{"api", origin_}}}}));
    }
    if (head.starts_with("get /models ")) {
      return json_answer(
          R"({"data":[{"id":"gpt-5","name":"GPT-5","vendor":"OpenAI","model_picker_enabled":true,"billing":{"auto_discount":0.1}},{"id":"hidden","name":"H","vendor":"OpenAI"}]})");
    }
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }};
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(CopilotAccountsBridge, UsageMigratesModelsExchangeOnceAndTheCliIsPaired) {
  // Before any migration there is no default account for the model list.
  auto early = call("copilot_get_models", json::Value::object());
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, R"("GitHub 令牌无效或已过期")");

  const auto usage = call("copilot_get_usage", json::Value::object());
  ASSERT_EQ(usage.status, 200) << usage.body;
  EXPECT_EQ(
      usage.body,
      R"({"copilot_plan":"individual","quota_reset_date":"2026-02-01","quota_snapshots":{"chat":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},"completions":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},"premium_interactions":{"entitlement":300,"remaining":120,"percent_remaining":40.0,"unlimited":false}},"endpoints":{"api":")" +
          origin_ + R"(","telemetry":null}})");
  auto seen = heads();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("get /user ")) << seen[0];
  EXPECT_NE(seen[0].find("authorization: token gho_legacy_secret"), std::string::npos);
  EXPECT_TRUE(seen[1].starts_with("get /copilot_internal/v2/token ")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with("get /copilot_internal/user ")) << seen[2];

  const auto stored = json::parse(read_file(store_file())).value();
  EXPECT_EQ(stored["version"], 3);
  EXPECT_EQ(stored["default_account_id"], "4242");
  EXPECT_EQ(stored["accounts"]["4242"]["github_token"], "gho_legacy_secret");
  EXPECT_FALSE(stored.contains("github_token"));
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const auto models = call("copilot_get_models", json::Value::object());
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(
      models.body,
      R"({"models":[{"id":"gpt-5","name":"GPT-5","vendor":"OpenAI","model_picker_enabled":true,"billing":{"auto_discount":0.1}}],"autoRoutingSupported":true})");
  seen = heads();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].starts_with("get /models ")) << seen[3];
  EXPECT_NE(seen[3].find("authorization: bearer cop-exchanged-secret"), std::string::npos);
  ASSERT_EQ(call("copilot_get_models", json::Value::object()).status, 200);
  EXPECT_EQ(heads().size(), 4u);

  const auto cli = call("copilot_cli_signed_in_account", json::Value::object());
  ASSERT_EQ(cli.status, 200) << cli.body;
  EXPECT_EQ(cli.body, R"({"login":"Octo","githubDomain":"github.com","accountId":"4242"})");

  const auto missing = call("copilot_get_usage_for_account", {{"accountId", "nobody"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"("账号不存在: nobody")");
}

}  // namespace
}  // namespace tallowby::e2e
