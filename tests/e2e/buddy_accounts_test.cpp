// CodeBuddy and WorkBuddy accounts through the real program, headless, in a temp home: the
// CodeBuddy sign-in collected and followed after a token refresh, its quota from a loopback
// HTTPS billing service (reached through the override file, trusted through a test authority),
// and a prepared WorkBuddy login collected by itself. No token reaches the program's logs.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "e2e/e2e_support.hpp"
#include "private_keyring.hpp"
#include "services/tls_service.hpp"

namespace tallowby::e2e {
namespace {

using tallowby::testing::http_answer;

std::string codebuddy_sign_in(const std::string& token, const std::string& uid = "u1") {
  return R"({"auth":{"accessToken":")" + token +
         R"(","refreshToken":"refresh-e2e","domain":"127.0.0.1"},"account":{"uid":")" + uid +
         R"(","nickname":"Ada"}})";
}
std::string workbuddy_info(const std::string& uid, const std::string& token) {
  return R"({"account":{"uid":")" + uid + R"(","nickname":"W)" + uid +
         R"("},"auth":{"accessToken":")" + token + R"("}})";
}

class BuddyAccountsBridge : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
    env_ = private_program_env(dir_.path());
    fs::create_directories(env_.app_dir());
    const fs::path ca = dir_.path() / "ca.pem";
    write_file(ca, pki_.ca_pem);
    const std::string origin = billing_.origin();
    write_file(env_.app_dir() / "service-endpoints.json",
               json::dump_compact({{"codebuddy_site_cn", "127.0.0.1"},
                                   {"codebuddy_billing_port", origin.substr(origin.rfind(':') + 1)},
                                   {"codebuddy_billing_ca_file", ca.string()}}));
    write_file(auth_dir() / "Tencent-Cloud.coding-copilot.info",
               codebuddy_sign_in("codebuddy-token-one"));
    write_file(auth_dir() / "workbuddy-desktop.info", workbuddy_info("a", "workbuddy-token-a"));
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path auth_dir() const {
    return env_.home / ".local" / "share" / "CodeBuddyExtension" / "Data" / "Public" / "auth";
  }
  json::Value call(const std::string& command, const json::Value& body) {
    auto reply = invoke(bridge_, command, json::dump_compact(body));
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    auto parsed = json::parse(reply.body);
    return parsed ? *parsed : json::Value();
  }
  std::string logs() const { return program_logs(env_, *main_); }

  runtime::Runtime rt_{1, 1};
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  tallowby::testing::TlsService billing_{rt_, pki_};
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(BuddyAccountsBridge, CodebuddyImportLiveAndQuota) {
  const json::Value entry = call("codebuddy_account_import_current", json::Value::object());
  EXPECT_EQ(entry["id"], "u1@127.0.0.1");
  EXPECT_EQ(entry["login"], "Ada");
  EXPECT_EQ(entry["is_default"], true);

  // CodeBuddy refreshed its token: the live status collects it into the stored account.
  write_file(auth_dir() / "Tencent-Cloud.coding-copilot.info",
             codebuddy_sign_in("codebuddy-token-two"));
  const json::Value live = call("codebuddy_account_live", json::Value::object());
  EXPECT_EQ(live["state"], "collected");
  EXPECT_EQ(live["account_id"], "u1@127.0.0.1");

  billing_.route("/billing/meter/get-user-resource-summary",
                 http_answer(200, "OK",
                             R"({"code":0,"data":{"SubscriptionPackageName":"Free","Packages":[{"CycleTotalCapacity":10,"CycleRemainCapacity":7}]}})"));
  const json::Value quota =
      call("codebuddy_account_quota", {{"accountId", "u1@127.0.0.1"}, {"lang", "en"}});
  EXPECT_EQ(quota["success"], true) << quota.dump();
  EXPECT_EQ(quota["planName"], "Free");
  EXPECT_EQ(quota["remaining"], 7);
  // The request carried the refreshed token taken from the stored account.
  EXPECT_NE(billing_.last_head().find("Bearer codebuddy-token-two"), std::string::npos);

  const std::string text = logs();
  EXPECT_EQ(text.find("codebuddy-token-"), std::string::npos);
  EXPECT_EQ(text.find("refresh-e2e"), std::string::npos);
}

TEST_F(BuddyAccountsBridge, WorkbuddyPreparedLoginIsCollected) {
  // A unit test of the running probe may have its own "WorkBuddy" process alive for a moment
  // on this machine: then the preparation is refused, and tried again.
  HttpReply prepared;
  ASSERT_TRUE(eventually([&] {
    prepared = invoke(bridge_, "workbuddy_account_prepare_new_login", "{}");
    return prepared.body.find("WorkBuddy 正在运行") == std::string::npos;
  }));
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const json::Value kept = *json::parse(prepared.body);
  EXPECT_EQ(kept["id"], "a");
  EXPECT_TRUE(fs::exists(auth_dir() / "workbuddy-desktop.info.logged-out"));
  json::Value live = call("workbuddy_account_live_state", json::Value::object());
  EXPECT_EQ(live["signedIn"], false);

  // The user signs in with another account inside WorkBuddy.
  fs::remove(auth_dir() / "workbuddy-desktop.info.logged-out");
  write_file(auth_dir() / "workbuddy-desktop.info", workbuddy_info("b", "workbuddy-token-b"));
  live = call("workbuddy_account_live_state", json::Value::object());
  EXPECT_EQ(live["signedIn"], true);
  EXPECT_EQ(live["recognized"], true);
  EXPECT_EQ(live["imported"], true) << live.dump();
  EXPECT_FALSE(live.contains("uncollectedLogin"));

  const json::Value quota = call("workbuddy_account_quota", {{"accountId", "b"}});
  EXPECT_EQ(quota["current"], true);
  EXPECT_EQ(quota["unavailable"], "not_running");
  EXPECT_EQ(logs().find("workbuddy-token-"), std::string::npos);
}

// The same home run three times: with a keyring, in a session without a session bus, and with
// the keyring again. The session without the keyring reports the accounts locked and makes no
// key of its own, so every account is readable at the end.
constexpr const char* kKeyringChildVar = "TALLOWBY_TEST_BUDDY_KEYRING_CHILD";

class BuddyAccountsKeyring : public BuddyAccountsBridge {
 protected:
  void SetUp() override {
    if (std::getenv(kKeyringChildVar) != nullptr) {
      start();
    }
  }
  void stop() {
    main_->signal(SIGTERM);
    ASSERT_TRUE(main_->wait(kWait).has_value());
    main_.reset();
  }
  void start_again(const ProgramEnv& env, const std::string& name) {
    auto b = start_headless(main_, env, dir_.path(), name, kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  // The token the billing request of `account` carried: the account's sign-in was unsealed.
  std::string quota_token(const std::string& account) {
    billing_.route("/billing/meter/get-user-resource-summary",
                   http_answer(200, "OK",
                               R"({"code":0,"data":{"SubscriptionPackageName":"Free","Packages":[{"CycleTotalCapacity":10,"CycleRemainCapacity":7}]}})"));
    const json::Value quota = call("codebuddy_account_quota", {{"accountId", account}, {"lang", "en"}, {"force", true}});
    EXPECT_EQ(quota["success"], true) << account << ": " << quota.dump();
    return billing_.last_head();
  }
};

TEST_F(BuddyAccountsKeyring, AccountsSurviveASessionWithoutTheKeyring) {
  if (std::getenv(kKeyringChildVar) == nullptr) {
    tallowby::testing::expect_passes_in_private_keyring(
        "BuddyAccountsKeyring.AccountsSurviveASessionWithoutTheKeyring", kKeyringChildVar,
        std::chrono::seconds(240));
    return;
  }
  // With the keyring: the first account is saved, sealed under a key kept in the keyring.
  EXPECT_EQ(call("codebuddy_account_import_current", json::Value::object())["id"], "u1@127.0.0.1");
  stop();

  // Without a session bus: the key is out of reach, so the new sign-in is refused with the
  // locked message and nothing is written.
  const std::string stored = read_file(env_.app_dir() / "codebuddy_accounts.json");
  write_file(auth_dir() / "Tencent-Cloud.coding-copilot.info",
             codebuddy_sign_in("codebuddy-token-second", "u2"));
  ProgramEnv no_bus = env_;
  no_bus.session_bus = "unix:path=" + (dir_.path() / "no-bus").string();
  start_again(no_bus, "no-keyring");
  const HttpReply refused = invoke(bridge_, "codebuddy_account_import_current", "{}");
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("Accounts are locked"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("remove the locked accounts"), std::string::npos) << refused.body;
  EXPECT_EQ(read_file(env_.app_dir() / "codebuddy_accounts.json"), stored);
  EXPECT_EQ(read_file(env_.app_dir() / "credentials.json").find("account-store-seal-key\""),
            std::string::npos);
  stop();

  // With the keyring again: the second account is saved, and both open.
  start_again(env_, "keyring-again");
  EXPECT_EQ(call("codebuddy_account_import_current", json::Value::object())["id"], "u2@127.0.0.1");
  EXPECT_NE(quota_token("u1@127.0.0.1").find("Bearer codebuddy-token-one"), std::string::npos);
  EXPECT_NE(quota_token("u2@127.0.0.1").find("Bearer codebuddy-token-second"), std::string::npos);
  EXPECT_EQ(logs().find("无法解密"), std::string::npos);
}

// In a session whose keyring does not answer, every list of the sealed account kinds says the
// accounts are locked and why; the start-over removes the locked accounts only, after which a new
// sign-in is sealed under a new key.
TEST_F(BuddyAccountsKeyring, ListsReportTheLockAndTheStartOverRemovesOnlyLockedAccounts) {
  if (std::getenv(kKeyringChildVar) == nullptr) {
    tallowby::testing::expect_passes_in_private_keyring(
        "BuddyAccountsKeyring.ListsReportTheLockAndTheStartOverRemovesOnlyLockedAccounts",
        kKeyringChildVar, std::chrono::seconds(240));
    return;
  }
  EXPECT_EQ(call("codebuddy_account_import_current", json::Value::object())["id"], "u1@127.0.0.1");
  stop();

  ProgramEnv no_bus = env_;
  no_bus.session_bus = "unix:path=" + (dir_.path() / "no-bus").string();
  start_again(no_bus, "no-keyring");
  for (const char* kind : {"codebuddy_oauth", "workbuddy_account", "agy_oauth"}) {
    const json::Value status = call("auth_get_status", {{"authProvider", kind}});
    ASSERT_TRUE(status.contains("accounts_locked")) << kind << ": " << status.dump();
    EXPECT_EQ(status["accounts_locked"]["key"], "accounts.sealKey.keyringUnavailable") << kind;
    EXPECT_NE(status["accounts_locked"]["message"].get<std::string>().find(
                  "remove the locked accounts"),
              std::string::npos);
  }
  // The locked account is still listed, and left as it is until the user starts over.
  const json::Value listed = call("auth_get_status", {{"authProvider", "codebuddy_oauth"}});
  ASSERT_EQ(listed["accounts"].size(), 1u);
  EXPECT_EQ(listed["accounts"][0]["id"], "u1@127.0.0.1");

  const json::Value removed = call("auth_remove_locked_accounts", json::Value::object());
  EXPECT_EQ(removed["removed"], 1) << removed.dump();
  EXPECT_EQ(removed["accounts"]["codebuddy_oauth"], json::Value::array({"u1@127.0.0.1"}));
  const json::Value after = call("auth_get_status", {{"authProvider", "codebuddy_oauth"}});
  EXPECT_FALSE(after.contains("accounts_locked")) << after.dump();
  EXPECT_TRUE(after["accounts"].empty());
  EXPECT_EQ(call("auth_remove_locked_accounts", json::Value::object())["removed"], 0);

  // A new sign-in is sealed under a new key and opens.
  write_file(auth_dir() / "Tencent-Cloud.coding-copilot.info",
             codebuddy_sign_in("codebuddy-token-second", "u2"));
  EXPECT_EQ(call("codebuddy_account_import_current", json::Value::object())["id"], "u2@127.0.0.1");
  EXPECT_NE(quota_token("u2@127.0.0.1").find("Bearer codebuddy-token-second"), std::string::npos);
  EXPECT_NE(logs().find("removed 1 locked accounts at the user's request: u1@127.0.0.1"),
            std::string::npos);
}

}  // namespace
}  // namespace tallowby::e2e
