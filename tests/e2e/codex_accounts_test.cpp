// A signed-in ChatGPT account in the real program, headless: the model list over the bridge
// refreshes the account's token once at the OpenAI auth server (a loopback mock named by the
// override file), and an official Codex card bound to the account puts its managed login into
// the Codex CLI's auth.json with the ownership marker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"
#include "models/base64_text.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::e2e {
namespace {

using proxy::testing::json_answer;

std::string b64(std::string_view text) {
  std::string s = models::base64url_encode(text);
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  return s;
}

const std::string kIdToken =
    b64(R"({"alg":"RS256"})") + "." +
    b64(R"({"sub":"user-1","email":"u@example.com","https://api.openai.com/auth":{"chatgpt_account_id":"ws-1"}})") +
    ".sig";

class CodexAccountsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    fs::create_directories(env_.app_dir());
    const std::string origin = "http://127.0.0.1:" + std::to_string(vendor_.port());
    write_file(env_.app_dir() / "service-endpoints.json",
               json::dump_compact({{"openai_auth", origin}, {"chatgpt_backend", origin}}));
    const json::Value store{
        {"version", 2},
        {"accounts",
         {{"a1",
           {{"account_id", "a1"},
            {"chatgpt_account_id", "ws-1"},
            {"email", "u@example.com"},
            {"refresh_token", "rt-stored-secret"},
            {"authenticated_at", 1700000000},
            {"id_token", kIdToken},
            {"token_updated_at_ms", 1000}}}}},
        {"default_account_id", "a1"}};
    const fs::path store_file = env_.app_dir() / "codex_oauth_auth.json";
    write_file(store_file, json::dump_pretty(store));
    fs::permissions(store_file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

  std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
  MockProvider vendor_{[this](const std::string& head, const std::string& body) {
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head + body);
    }
    if (head.starts_with("post /oauth/token")) {
      return json_answer(json::dump_compact({{"access_token", "at-fresh-secret"},
                                             {"refresh_token", "rt-rotated-secret"},
                                             {"id_token", kIdToken},
                                             {"expires_in", 3600}}));
    }
    if (head.starts_with("get /backend-api/wham/usage")) {
      return json_answer(
          R"({"rate_limit":{"primary_window":{"used_percent":5,"limit_window_seconds":18000}}})");
    }
    if (head.starts_with("get /backend-api/wham/rate-limit-reset-credits")) {
      return json_answer(R"({"credits":[]})");
    }
    return json_answer(
        R"({"models":[{"slug":"gpt-5-codex"},{"slug":"gpt-5","owned_by":"OpenAI"}]})");
  }};
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(CodexAccountsBridge, ModelsRefreshOnceAndABoundCardInstallsTheManagedLogin) {
  const auto r = call("get_codex_oauth_models", {{"accountId", "a1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"id":"gpt-5","ownedBy":"OpenAI"},{"id":"gpt-5-codex","ownedBy":"Codex"}])");
  auto seen = heads();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("post /oauth/token")) << seen[0];
  EXPECT_NE(seen[0].find("grant_type=refresh_token&refresh_token=rt-stored-secret"),
            std::string::npos);
  EXPECT_TRUE(seen[1].starts_with("get /backend-api/codex/models?client_version=0.169.0"))
      << seen[1];
  EXPECT_NE(seen[1].find("authorization: bearer at-fresh-secret"), std::string::npos);
  EXPECT_NE(seen[1].find("chatgpt-account-id: ws-1"), std::string::npos);

  const fs::path store_file = env_.app_dir() / "codex_oauth_auth.json";
  const auto stored = json::parse(read_file(store_file)).value();
  EXPECT_EQ(stored["accounts"]["a1"]["refresh_token"], "rt-rotated-secret");
  struct stat st {};
  ASSERT_EQ(::stat(store_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // An official card bound to the account: the switch writes its managed login and marker.
  const json::Value card{
      {"id", "official-a1"},
      {"name", "OpenAI Official"},
      {"category", "official"},
      {"settingsConfig", {{"auth", json::Value::object()}, {"config", ""}}},
      {"meta",
       {{"authBinding",
         {{"source", "managed_account"}, {"authProvider", "codex_oauth"}, {"accountId", "a1"}}}}}};
  ASSERT_EQ(call("add_provider", {{"app", "codex"}, {"provider", card}, {"addToLive", false}}).body,
            "true");
  const auto switched = call("switch_provider", {{"app", "codex"}, {"id", "official-a1"}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  const auto live = json::parse(read_file(env_.home / ".codex" / "auth.json"));
  ASSERT_TRUE(live.has_value()) << switched.body;
  EXPECT_EQ((*live)["auth_mode"], "chatgpt");
  EXPECT_EQ((*live)["tokens"]["account_id"], "ws-1");
  EXPECT_EQ((*live)["tokens"]["refresh_token"], "rt-rotated-secret");
  EXPECT_EQ((*live)["tokens"]["access_token"], "at-fresh-secret");
  const auto marker =
      json::parse(read_file(env_.app_dir() / "codex_managed_oauth_live_auth.json")).value();
  EXPECT_EQ(marker["version"], 3);
  EXPECT_EQ(marker["account_id"], "a1");
  // Served from memory: still the one grant.
  int grants = 0;
  for (const auto& h : heads()) {
    grants += h.starts_with("post /oauth/token") ? 1 : 0;
  }
  EXPECT_EQ(grants, 1);

  // The quota runs on the same token and is answered for the account.
  const auto quota = call("get_codex_oauth_quota", {{"accountId", "a1"}});
  ASSERT_EQ(quota.status, 200) << quota.body << main_->stderr_text();
  const auto q = json::parse(quota.body).value();
  EXPECT_EQ(q["tool"], "codex_oauth");
  EXPECT_EQ(q["success"], true) << quota.body;
  const auto none = call("get_codex_oauth_quota", {{"accountId", "nobody"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::parse(none.body).value()["credentialStatus"], "expired") << none.body;

  // No token reaches the log.
  std::string logs;
  for (const auto& e : fs::directory_iterator(env_.app_dir() / "logs")) {
    logs += read_file(e.path());
  }
  EXPECT_NE(logs.find("CodexOAuth"), std::string::npos);
  for (std::string_view secret : {"rt-stored-secret", "rt-rotated-secret", "at-fresh-secret"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tallowby::e2e
