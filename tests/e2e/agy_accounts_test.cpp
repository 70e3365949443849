// Antigravity accounts in the real program, headless, inside a private session bus with a
// keyring of its own: agy's sign-in (stored the way agy's keyring client stores it) is imported
// twice without a rewrite, a fake agy on PATH answers the quota, the subscription quota is
// published on the event stream, and an official Antigravity card bound to a stored account
// signs agy in with that account. No token reaches the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/json.hpp"
#include "e2e/agy_world.hpp"
#include "e2e/e2e_support.hpp"
#include "models/base64_text.hpp"
#include "private_keyring.hpp"

namespace tallowby::e2e {
namespace {

constexpr const char* kChildVar = "TALLOWBY_AGY_E2E_CHILD";
constexpr const char* kReport =
    R"({"status":"SUCCESS","command":{"data":{"groups":[{"buckets":[)"
    R"({"id":"gemini-weekly","remaining_fraction":0.25}]}]}}})";

// As agy's keyring client stores its sign-in.
void agy_signs_in(const std::string& sub) {
  ASSERT_TRUE(agy_keyring_store("go-keyring-base64:" +
                                models::base64_encode(json::dump_compact(agy_test_signin(sub)))));
}

void bridge_cases() {
  TempDir dir;
  ProgramEnv env = program_env_with_fake_agy(dir.path());
  write_file(dir.path() / "report.json", kReport);
  ::setenv("FAKE_AGY_REPORT", (dir.path() / "report.json").c_str(), 1);
  ::setenv("FAKE_AGY_LOG", (dir.path() / "agy.log").c_str(), 1);

  std::unique_ptr<Program> main;
  auto b = start_headless(main, env, dir.path(), "main", kWait);
  ASSERT_TRUE(b.has_value()) << main->stderr_text();
  auto call = [&](const std::string& command, const json::Value& body) {
    return invoke(*b, command, json::dump_compact(body));
  };
  // Signed out: nothing to import, and an unknown account has no stored quota.
  auto signed_out = call("agy_account_import_current", json::Value::object());
  EXPECT_EQ(signed_out.status, 400);
  EXPECT_NE(signed_out.body.find("Antigravity 当前没有登录"), std::string::npos) << signed_out.body;
  EXPECT_FALSE(fs::exists(env.app_dir() / "agy_accounts.json"));
  EXPECT_EQ(call("agy_account_last_quota", {{"accountId", "nobody"}}).body, "null");
  agy_signs_in("first");

  // Importing the current sign-in twice: the second answers the same entry and rewrites nothing.
  auto first = call("agy_account_import_current", json::Value::object());
  ASSERT_EQ(first.status, 200) << first.body << main->stderr_text();
  auto entry = json::parse(first.body).value();
  EXPECT_EQ(entry["id"], "first");
  EXPECT_EQ(entry["is_default"], true);
  const fs::path store = env.app_dir() / "agy_accounts.json";
  const std::string stored = read_file(store);
  const auto written_at = fs::last_write_time(store);
  auto again = call("agy_account_import_current", json::Value::object());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(read_file(store), stored);
  EXPECT_EQ(fs::last_write_time(store), written_at);

  // A paste for a flow that does not exist.
  auto paste = call("agy_account_submit_paste", {{"flowId", "nope"}, {"value", "code"}});
  EXPECT_EQ(paste.status, 400);
  EXPECT_NE(paste.body.find("这次登录已结束"), std::string::npos) << paste.body;

  // The live quota of the current account, recorded as its last quota.
  auto quota = call("agy_account_quota", {{"accountId", "first"}});
  ASSERT_EQ(quota.status, 200) << quota.body;
  EXPECT_EQ(json::parse(quota.body).value()["success"], true) << quota.body;
  auto last = call("agy_account_last_quota", {{"accountId", "first"}});
  EXPECT_NE(last.body.find("agy_gemini_weekly"), std::string::npos) << last.body;

  // The subscription quota is published to the windows.
  EventStream events(*b);
  ASSERT_TRUE(events.wait_open(kWait));
  auto sub = call("get_subscription_quota", {{"tool", "agy"}});
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_TRUE(events.wait_event("usage-cache-updated", kWait));
  EXPECT_TRUE(events.wait_text("\"appType\":\"agy\"", kWait));

  // A second account, then agy back on the first; a card bound to the second switches agy.
  agy_signs_in("second");
  ASSERT_EQ(call("agy_account_import_current", json::Value::object()).status, 200);
  agy_signs_in("first");
  const json::Value card{
      {"id", "official-second"},
      {"name", "Antigravity Official"},
      {"category", "official"},
      {"settingsConfig", {{"env", json::Value::object()}}},
      {"meta",
       {{"authBinding",
         {{"source", "managed_account"}, {"authProvider", "agy_oauth"}, {"accountId", "second"}}}}}};
  auto added = call("add_provider", {{"app", "agy"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.status, 200) << added.body;
  auto switched = call("switch_provider", {{"app", "agy"}, {"id", "official-second"}});
  ASSERT_EQ(switched.status, 200) << switched.body << main->stderr_text();
  EXPECT_NE(agy_keyring_lookup().find("rt-secret-second"), std::string::npos) << agy_keyring_lookup();

  expect_no_secrets(program_logs(env, *main),
                    {"rt-secret-first", "rt-secret-second", "at-secret-first", "at-secret-second"});
}

TEST(AgyAccountsBridge, ImportQuotaAndABoundCardOverTheBridge) {
  if (::getenv(kChildVar) != nullptr) {
    bridge_cases();
    return;
  }
  tallowby::testing::expect_passes_in_private_keyring(
      "AgyAccountsBridge.ImportQuotaAndABoundCardOverTheBridge", kChildVar,
      std::chrono::seconds(240));
}

}  // namespace
}  // namespace tallowby::e2e
