// Managed Claude accounts in the real program, headless: an official Claude card bound to
// account B is switched to over the bridge while Claude Code's default sign-in belongs to
// account A. B's sign-in becomes the default one, A's goes back into A's folder privately, the
// journal is gone, the plan command answers B's plan, and no token reaches the log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

constexpr std::string_view kIdA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kIdB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

json::Value credentials(std::string_view who, std::string_view plan) {
  return {{"claudeAiOauth",
           {{"accessToken", "at-secret-" + std::string(who)},
            {"refreshToken", "rt-secret-" + std::string(who)},
            {"refreshTokenExpiresAt", 4102444800000},  // 2100, in milliseconds
            {"subscriptionType", std::string(plan)},
            {"rateLimitTier", "tier-" + std::string(who)}}},
          {"organizationUuid", "org"}};
}

json::Value profile(std::string_view who) {
  return {{"oauthAccount",
           {{"accountUuid", "u" + std::string(who)},
            {"organizationUuid", "org"},
            {"emailAddress", std::string(who) + "@example.com"}}}};
}

class ClaudeAccountsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    json::Value accounts = json::Value::object();
    for (auto id : {kIdA, kIdB}) {
      accounts[std::string(id)] = {{"localId", std::string(id)}, {"addedAt", 1}};
    }
    write_file(env_.app_dir() / "claude_accounts.json",
          json::dump_pretty({{"version", 1}, {"accounts", accounts}}));
    // Claude Code is signed in as A; A's folder knows A's identity but holds no sign-in; B's
    // folder holds B's.
    write_file(env_.home / ".claude" / ".credentials.json", json::dump_pretty(credentials("a", "pro")));
    write_file(env_.home / ".claude.json", json::dump_pretty(profile("a")));
    write_file(config(kIdA) / ".claude.json", json::dump_pretty(profile("a")));
    write_file(config(kIdB) / ".claude.json", json::dump_pretty(profile("b")));
    write_file(config(kIdB) / ".credentials.json", json::dump_pretty(credentials("b", "max")));
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path config(std::string_view id) const {
    return env_.app_dir() / "claude-accounts" / std::string(id) / "config";
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }

  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(ClaudeAccountsBridge, ABoundOfficialCardSwitchesClaudeCodeToItsAccount) {
  const json::Value card{
      {"id", "official-b"},
      {"name", "Claude Official"},
      {"category", "official"},
      {"settingsConfig", {{"env", json::Value::object()}}},
      {"meta",
       {{"authBinding",
         {{"source", "managed_account"},
          {"authProvider", "claude_official"},
          {"accountId", std::string(kIdB)}}}}}};
  const auto added =
      call("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.body, "true") << added.body;
  const auto switched = call("switch_provider", {{"app", "claude"}, {"id", "official-b"}});
  ASSERT_EQ(switched.status, 200) << switched.body << main_->stderr_text();

  const auto on_default = json::parse(read_file(env_.home / ".claude" / ".credentials.json"));
  ASSERT_TRUE(on_default.has_value());
  EXPECT_EQ((*on_default)["claudeAiOauth"]["refreshToken"], "rt-secret-b");
  const auto in_a = json::parse(read_file(config(kIdA) / ".credentials.json"));
  ASSERT_TRUE(in_a.has_value()) << "A's sign-in was not parked in its folder";
  EXPECT_EQ((*in_a)["claudeAiOauth"]["refreshToken"], "rt-secret-a");
  struct stat st {};
  ASSERT_EQ(::stat((config(kIdA) / ".credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto global = json::parse(read_file(env_.home / ".claude.json"));
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ((*global)["oauthAccount"]["accountUuid"], "ub");
  const fs::path journal = env_.app_dir() / "claude-account-snapshot.json";
  if (fs::exists(journal)) {
    const auto state = json::parse(read_file(journal));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(!state->contains("journal") || (*state)["journal"].is_null()) << read_file(journal);
  }

  const auto plan = call("get_claude_default_plan", json::Value::object());
  ASSERT_EQ(plan.status, 200) << plan.body;
  const auto answer = json::parse(plan.body);
  ASSERT_TRUE(answer.has_value()) << plan.body;
  EXPECT_EQ((*answer)["subscriptionType"], "max") << plan.body;
  EXPECT_EQ((*answer)["rateLimitTier"], "tier-b") << plan.body;

  std::string logs;
  for (const auto& e : fs::directory_iterator(env_.app_dir() / "logs")) {
    logs += read_file(e.path());
  }
  for (std::string_view secret : {"rt-secret-a", "rt-secret-b", "at-secret-a", "at-secret-b"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tallowby::e2e
