// The sign-in centre's commands over the Copilot and ChatGPT account managers, with GitHub and
// the OpenAI account service played by loopback mocks: the refusals every kind shares, the
// device flows, the account list, default, removal and sign-out, and when the tray is asked to
// refresh.

#include "commands/auth.hpp"

#include <gtest/gtest.h>

#include "commands/auth_fixture.hpp"
#include "commands/fake_invocation.hpp"
#include "commands/proxy_settings.hpp"
#include "core/fs.hpp"
#include "database/sqlite.hpp"

namespace tallowby::commands::auth {
namespace {

namespace cp = services::accounts::copilot;
namespace cx = services::accounts::codex_oauth;
using models::ManagedAuthAccount;
using tallowby::testing::http_answer;
using testing::AuthTest;
using testing::json_body;

// ---- the refusals every kind shares ---------------------------------------------------------

TEST_F(AuthTest, RefusalsOfStartPollCancelDefaultAndSignOut) {
  struct Case {
    const char* what;
    std::function<std::string(AuthTest&)> call;
    std::string text;
    int tray;  // refreshes the call asks for
  };
  const std::string unsupported = "Unsupported login method for this auth provider";
  const std::string targeted = "Targeted re-authentication is only supported for Codex OAuth";
  const std::string workbuddy = workbuddy_login_unsupported_message();
  const std::string cancel_codex = "Login cancellation is only supported for Codex OAuth";
  const Case cases[] = {
      {"upper-case kind", [](AuthTest& t) { return error_of(t.start("GitHub_Copilot")); },
       "Unsupported auth provider: GitHub_Copilot", 0},
      {"kind with a blank", [](AuthTest& t) { return error_of(t.status(" codex_oauth")); },
       "Unsupported auth provider:  codex_oauth", 0},
      {"empty method", [](AuthTest& t) { return error_of(t.start("codex_oauth", "")); },
       unsupported, 0},
      {"browser for Copilot",
       [](AuthTest& t) { return error_of(t.start("github_copilot", "browser")); }, unsupported, 0},
      {"copy_link for Codex",
       [](AuthTest& t) { return error_of(t.start("codex_oauth", "copy_link")); }, unsupported, 0},
      {"WorkBuddy start", [](AuthTest& t) { return error_of(t.start("workbuddy_account")); },
       workbuddy, 0},
      {"WorkBuddy browser",
       [](AuthTest& t) { return error_of(t.start("workbuddy_account", "browser")); }, unsupported,
       0},
      {"WorkBuddy poll", [](AuthTest& t) { return error_of(t.poll("workbuddy_account", "x")); },
       workbuddy, 0},
      {"targeted Copilot",
       [](AuthTest& t) { return error_of(t.start("github_copilot", std::nullopt, "a")); }, targeted,
       0},
      {"targeted xAI, empty id",
       [](AuthTest& t) { return error_of(t.start("xai_oauth", std::nullopt, "")); }, targeted, 0},
      {"targeted Claude copy_link",
       [](AuthTest& t) { return error_of(t.start("claude_official", "copy_link", "a")); }, targeted,
       0},
      {"cancel xAI", [](AuthTest& t) { return error_of(t.cancel("xai_oauth", "d")); }, cancel_codex,
       0},
      {"cancel Copilot", [](AuthTest& t) { return error_of(t.cancel("github_copilot", "d")); },
       cancel_codex, 0},
      {"cancel WorkBuddy", [](AuthTest& t) { return error_of(t.cancel("workbuddy_account", "d")); },
       cancel_codex, 0},
      {"Claude default",
       [](AuthTest& t) { return error_of(t.set_default("claude_official", "x")); },
       "Claude accounts are used through the official provider card bound to them", 1},
      {"CodeBuddy sign-out", [](AuthTest& t) { return error_of(t.sign_out("codebuddy_oauth")); },
       "CodeBuddy 账号请逐个删除", 1},
      {"WorkBuddy sign-out", [](AuthTest& t) { return error_of(t.sign_out("workbuddy_account")); },
       "WorkBuddy 账号请逐个删除", 1},
      {"unknown kind removal", [](AuthTest& t) { return error_of(t.remove("foo", "x")); },
       "Unsupported auth provider: foo", 0},
      {"Antigravity start without its state",
       [](AuthTest& t) { return error_of(t.start("agy_oauth")); },
       "Antigravity account state is not available", 0},
      {"Antigravity status without its state",
       [](AuthTest& t) { return error_of(t.status("agy_oauth")); },
       "Antigravity account state is not available", 0},
  };
  for (const Case& c : cases) {
    const int before = tray_.load();
    EXPECT_EQ(c.call(*this), c.text) << c.what;
    EXPECT_EQ(tray_.load() - before, c.tray) << c.what;
  }
  EXPECT_TRUE(mock_.seen().empty());
}

TEST(SigninRecords, StartReplyKeepsOnlyTheKeysItSets) {
  auto start = models::new_login_start("codex_oauth", "d", "", "v", 900, 1);
  EXPECT_EQ(models::to_compact(start),
            R"({"provider":"codex_oauth","device_code":"d","user_code":"","verification_uri":"v",)"
            R"("expires_in":900,"interval":1})");
  start.browser_opened = true;
  EXPECT_EQ(models::to_value(start)["browser_opened"], json::Value(true));
}

// ---- GitHub Copilot ---------------------------------------------------------------------------

TEST_F(AuthTest, CopilotStartSendsTheClientOfTheDomainAndHandsGithubsAnswerOn) {
  mock_.route("/login/device/code", json_body({{"device_code", "dc"},
                                               {"user_code", "AB-CD"},
                                               {"verification_uri", "https://gh/device"},
                                               {"expires_in", 899},
                                               {"interval", 5},
                                               {"verification_uri_complete", "ignored"}}));
  const std::string spelled = "  https://" + public_host() + "/";
  for (std::optional<std::string> domain : {std::optional<std::string>{}, std::optional(spelled)}) {
    auto r = start("github_copilot", std::nullopt, std::nullopt, domain);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(models::to_compact(*r),
              R"({"provider":"github_copilot","device_code":"dc","user_code":"AB-CD",)"
              R"("verification_uri":"https://gh/device","expires_in":899,"interval":5})");
    const auto* sent = last_at("/login/device/code");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->body, "client_id=Iv1.b507a08c87ecfe98&scope=read%3Auser");
    EXPECT_EQ(sent->header("user-agent"), "GitHubCopilotChat/0.38.2");
    EXPECT_EQ(sent->header("accept"), "application/json");
  }
  ASSERT_TRUE(start("github_copilot", std::nullopt, std::nullopt, enterprise_host()));
  EXPECT_EQ(last_at("/login/device/code")->body,
            "client_id=Ov23li8tweQw6odWQebz&scope=read%3Auser");
}

TEST_F(AuthTest, CopilotStartFailuresSayWhatWentWrong) {
  EXPECT_EQ(error_of(start("github_copilot", std::nullopt, std::nullopt, "user@evil.example")),
            "无效的 GitHub 域名: user@evil.example");
  EXPECT_EQ(error_of(start("github_copilot", std::nullopt, std::nullopt, "git hub.com")),
            "无效的 GitHub 域名: git hub.com");
  EXPECT_TRUE(mock_.seen().empty());
  mock_.route("/login/device/code",
              http_answer(404, "Not Found", "<html>nope</html>", "Content-Type: text/html\r\n"));
  EXPECT_EQ(error_of(start("github_copilot")),
            "网络错误: GitHub 设备码请求失败: 404 Not Found - <html>nope</html>");
  mock_.route("/login/device/code", json_body({{"device_code", "dc"},
                                               {"user_code", "u"},
                                               {"verification_uri", "v"},
                                               {"expires_in", 9}}));
  EXPECT_EQ(error_of(start("github_copilot")).rfind("解析错误: ", 0), 0u);
}

TEST_F(AuthTest, ARedirectingGithubReceivesNoDeviceCodeOrTokenElsewhere) {
  tallowby::testing::VendorMock elsewhere(rt_);
  elsewhere.route("/login/device/code", json_body({{"device_code", "stolen"}}));
  elsewhere.route("/login/oauth/access_token", json_body({{"access_token", "stolen"}}));
  for (const char* path : {"/login/device/code", "/login/oauth/access_token"}) {
    mock_.route(path, http_answer(307, "Temporary Redirect", "",
                                  "Location: " + elsewhere.origin() + path + "\r\n"));
  }
  EXPECT_EQ(error_of(start("github_copilot")),
            "网络错误: GitHub 设备码请求失败: 307 Temporary Redirect - ");
  EXPECT_EQ(error_of(poll("github_copilot", "dc")).rfind("解析错误: ", 0), 0u);
  EXPECT_TRUE(elsewhere.seen().empty());
  EXPECT_TRUE(run(copilot_->manager->list_accounts()).empty());
}

TEST_F(AuthTest, CopilotPollAnswersEachTokenReply) {
  struct Case {
    json::Value reply;
    std::string outcome;  // "" for null
  };
  const Case cases[] = {
      {{{"error", "authorization_pending"}}, ""},
      {{{"error", "slow_down"}, {"interval", 10}}, ""},
      {{{"error", "expired_token"}}, "设备码已过期"},
      {{{"error", "access_denied"}, {"access_token", "ignored"}}, "用户拒绝授权"},
      {{{"error", "bad_verification_code"}, {"error_description", "never issued"}},
       "网络错误: bad_verification_code: never issued"},
      {{{"error", "unknown"}}, "网络错误: unknown: "},
      {json::Value::object(), "解析错误: 缺少 access_token"},
  };
  for (const Case& c : cases) {
    mock_.route("/login/oauth/access_token", json_body(c.reply));
    auto r = poll("github_copilot", "dc");
    if (c.outcome.empty()) {
      ASSERT_TRUE(r) << error_of(r);
      EXPECT_FALSE(*r);
    } else {
      EXPECT_EQ(error_of(r), c.outcome);
    }
  }
  const auto* sent = last_at("/login/oauth/access_token");
  EXPECT_EQ(sent->body,
            "client_id=Iv1.b507a08c87ecfe98&device_code=dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%"
            "3Agrant-type%3Adevice_code");
  EXPECT_EQ(tray_.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(app_dir() / cp::kStoreFileName));
}

TEST_F(AuthTest, CopilotPollStoresTheAccountAndRefreshesTheTrayOnce) {
  auto a = sign_in_copilot(7, "octo");
  EXPECT_EQ(models::to_compact(a),
            R"({"id":"7","provider":"github_copilot","login":"octo","avatar_url":null,)"
            R"("authenticated_at":1700000000,"is_default":true,"github_domain":")" +
                public_host() + R"(","reauth_required":false,"requires_reauth":false})");
  EXPECT_EQ(tray_.load(), 1);
  EXPECT_EQ(seen_at("/copilot_internal/v2/token"), 1);

  // An Enterprise account: no Copilot-token exchange, keyed by domain and id.
  auto e = sign_in_copilot(9, "ent", "https://" + enterprise_host());
  EXPECT_EQ(e.id, enterprise_host() + ":9");
  EXPECT_FALSE(e.is_default);
  EXPECT_EQ(seen_at("/copilot_internal/v2/token"), 1);
  EXPECT_EQ(last_at("/login/oauth/access_token")->body.rfind("client_id=Ov23li8tweQw6odWQebz", 0),
            0u);

  mock_.route("/copilot_internal/v2/token", http_answer(403, "Forbidden", "{}"));
  mock_.route("/user", json_body({{"login", "nosub"}, {"id", 11}, {"avatar_url", nullptr}}));
  EXPECT_EQ(error_of(poll("github_copilot", "dc")), "用户未订阅 Copilot");
  EXPECT_EQ(run(copilot_->manager->list_accounts()).size(), 2u);
}

TEST_F(AuthTest, CopilotStatusDefaultRemovalAndSignOut) {
  auto empty = status("github_copilot");
  ASSERT_TRUE(empty);
  EXPECT_EQ(models::to_compact(*empty),
            R"({"provider":"github_copilot","authenticated":false,"default_account_id":null,)"
            R"("migration_error":null,"accounts":[]})");
  sign_in_copilot(1, "first");
  sign_in_copilot(2, "second");
  ASSERT_TRUE(set_default("github_copilot", "2"));
  auto st = status("github_copilot");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->default_account_id, "2");
  ASSERT_EQ(st->accounts.size(), 2u);
  EXPECT_EQ(st->accounts[0].id, "2");
  EXPECT_TRUE(st->accounts[0].is_default);
  EXPECT_EQ(error_of(set_default("github_copilot", "")), "账号不存在: ");

  const int before = tray_.load();
  EXPECT_EQ(error_of(remove("github_copilot", "nope")), "账号不存在: nope");
  ASSERT_TRUE(remove("github_copilot", "2"));
  EXPECT_EQ(tray_.load() - before, 2);
  EXPECT_EQ(status("github_copilot")->default_account_id, "1");

  {
    // A failed save leaves the account out of memory but in the file.
    core::fs::testing::ScopedWriteRefusalForTest refusal(app_dir());
    EXPECT_EQ(error_of(remove("github_copilot", "1")).rfind("IO 错误: ", 0), 0u);
  }
  EXPECT_TRUE(status("github_copilot")->accounts.empty());
  EXPECT_NE(read_text(app_dir() / cp::kStoreFileName).find("\"first\""), std::string::npos);

  ASSERT_TRUE(sign_out("github_copilot"));
  EXPECT_FALSE(std::filesystem::exists(app_dir() / cp::kStoreFileName));
  ASSERT_TRUE(sign_out("github_copilot"));  // nothing left: still fine
}

// ---- ChatGPT (Codex) --------------------------------------------------------------------------

TEST_F(AuthTest, CodexDeviceStartReadsTheIntervalAndDefaultsTheLifetime) {
  struct Case {
    json::Value interval;  // null: absent
    std::uint64_t expected;
  };
  const Case cases[] = {{5, 8},    {0, 4},  {"7", 10}, {"+7", 10},
                        {"7s", 8}, {-1, 8}, {2.5, 8},  {nullptr, 8}};
  for (const Case& c : cases) {
    json::Value reply{{"device_auth_id", "dev"}, {"user_code", "U"}};
    if (!c.interval.is_null()) {
      reply["interval"] = c.interval;
    }
    mock_.route("/api/accounts/deviceauth/usercode", json_body(reply));
    auto r = start("codex_oauth");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->interval, c.expected) << json::dump_compact(c.interval);
    EXPECT_EQ(r->expires_in, 900u);
    EXPECT_EQ(r->verification_uri, mock_.origin() + "/codex/device");
  }
  const auto* sent = last_at("/api/accounts/deviceauth/usercode");
  EXPECT_EQ(sent->body, R"({"client_id":"ksw_QTpisAAG91p3XwUnZv8wcxxx"})");
  EXPECT_EQ(sent->header("user-agent"), "tallowby-codex-oauth");
  const std::int64_t now = codex_->now_ms();
  auto pending = run(codex_->pending_codex_login("dev"));
  ASSERT_TRUE(pending);
  EXPECT_NEAR(static_cast<double>(pending->expires_at_ms - now), 900'000.0, 5'000.0);

  EXPECT_EQ(error_of(start("codex_oauth", std::nullopt, "ghost")), "账号不存在: ghost");
  mock_.route("/api/accounts/deviceauth/usercode", http_answer(500, "Internal Server Error", "x"));
  EXPECT_EQ(error_of(start("codex_oauth")),
            "网络错误: Device Code 请求失败: 500 Internal Server Error - x");
}

TEST_F(AuthTest, CodexDevicePollAnswersEachStatus) {
  mock_.route("/api/accounts/deviceauth/usercode",
              json_body({{"device_auth_id", "dev"}, {"user_code", "U-1"}}));
  ASSERT_TRUE(start("codex_oauth"));
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // "" for null
  };
  const Case cases[] = {{403, "{}", ""},
                        {404, "{}", ""},
                        {410, "{}", "Device Code 已过期"},
                        {500, "oops", "OAuth Token 获取失败: 500 - oops"},
                        {200, "{}", "解析错误: "}};
  for (const Case& c : cases) {
    mock_.route("/api/accounts/deviceauth/token", http_answer(c.status, "X", c.body));
    auto r = poll("codex_oauth", "dev");
    if (c.outcome.empty()) {
      ASSERT_TRUE(r) << error_of(r);
      EXPECT_FALSE(*r);
    } else {
      EXPECT_EQ(error_of(r).substr(0, c.outcome.size()), c.outcome) << c.status;
    }
  }
  EXPECT_EQ(last_at("/api/accounts/deviceauth/token")->body,
            R"({"device_auth_id":"dev","user_code":"U-1"})");
  // The pending sign-in outlives a 410 and an error answer.
  EXPECT_TRUE(run(codex_->pending_codex_login("dev")));
  EXPECT_EQ(error_of(poll("codex_oauth", "never-issued")),
            "OAuth Token 获取失败: 未找到对应的 user_code，请重新启动登录流程");
  EXPECT_EQ(tray_.load(), 0);
}

TEST_F(AuthTest, CodexDeviceSignInStoresOnceAndRefusesAnotherWorkspaceOnRelogin) {
  auto a = sign_in_codex("alice", "ws-1");
  ASSERT_TRUE(a && *a) << error_of(a);
  EXPECT_EQ((*a)->provider, "codex_oauth");
  EXPECT_TRUE((*a)->is_default);
  EXPECT_EQ(tray_.load(), 1);
  const auto* exchange = last_at("/oauth/token");
  EXPECT_NE(exchange->body.find("code=code-alice"), std::string::npos);
  EXPECT_NE(exchange->body.find("deviceauth%2Fcallback"), std::string::npos);
  // The claimed sign-in is gone: a second poll stores nothing.
  EXPECT_EQ(error_of(poll("codex_oauth", "dev-alice")),
            "OAuth Token 获取失败: 未找到对应的 user_code，请重新启动登录流程");

  const std::string id = (*a)->id;
  auto again = sign_in_codex("alice", "ws-2", id);
  EXPECT_EQ(error_of(again),
            "OAuth Token 获取失败: 重新登录的 ChatGPT workspace 与账号 " + id + " 不一致");
  auto st = status("codex_oauth");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->accounts.size(), 1u);
  EXPECT_EQ(st->accounts[0].github_domain, "github.com");
  EXPECT_EQ(run(codex_->accounts_snapshot()).at(id).chatgpt_account_id, "ws-1");
}

TEST_F(AuthTest, CodexDefaultAndStatusOrder) {
  write_store({account("a", "ra"), account("b", "rb")});
  codex_ = make();
  auto st = status("codex_oauth");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->accounts.size(), 2u);
  EXPECT_EQ(st->accounts[0].id, "a");  // same time, neither default: the label sorts first
  EXPECT_EQ(st->default_account_id, "a");
  ASSERT_TRUE(set_default("codex_oauth", "b"));
  EXPECT_EQ(read_store().default_account_id, "b");
  EXPECT_EQ(status("codex_oauth")->accounts[0].id, "b");
  EXPECT_EQ(error_of(set_default("codex_oauth", "zz")), "账号不存在: zz");
}

TEST_F(AuthTest, CodexRemovalClearsAnOwnedLiveLoginFirstAndUnbindsAfter) {
  const auto a = account("a", "ra");
  const auto b = account("b", "rb");
  write_store({a, b});
  codex_ = make();
  write_managed_live(b, "rb");
  ASSERT_TRUE(remove("codex_oauth", "a"));
  EXPECT_TRUE(std::filesystem::exists(codex_dir() / "auth.json"));  // b's, left alone
  ASSERT_TRUE(remove("codex_oauth", "b"));
  EXPECT_FALSE(std::filesystem::exists(codex_dir() / "auth.json"));
  EXPECT_EQ(tray_.load(), 2);
}

TEST_F(AuthTest, ACodexRemovalWhoseUnbindingFailsSaysSoAndTheAccountIsGone) {
  write_store({account("a", "ra")});
  codex_ = make();
  {
    auto conn = app_context_->db.lock_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("DROP TABLE providers"));
  }
  EXPECT_EQ(
      error_of(remove("codex_oauth", "a"))
          .rfind("账号已删除，但 Codex 供应商解绑失败；请编辑供应商重新选择账号或切换供应商: ", 0),
      0u);
  EXPECT_EQ(error_of(remove("codex_oauth", "a")), "账号不存在: a");
}

TEST_F(AuthTest, CodexSignOutForgetsEveryAccountAndPendingSignIn) {
  write_store({account("a", "ra")});
  codex_ = make();
  mock_.route("/api/accounts/deviceauth/usercode",
              json_body({{"device_auth_id", "dev"}, {"user_code", "U"}}));
  ASSERT_TRUE(start("codex_oauth"));
  ASSERT_TRUE(sign_out("codex_oauth"));
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  EXPECT_FALSE(run(codex_->pending_codex_login("dev")));
  EXPECT_FALSE(status("codex_oauth")->authenticated);
  EXPECT_EQ(tray_.load(), 1);
  EXPECT_FALSE(*cancel("codex_oauth", "never-issued"));
}

// ---- the app-id checks of the proxy and failover commands --------------------------------

TEST(AppIdChecks, EachCheckRefusesAppsWithoutItsCapability) {
  struct Case {
    Result<models::AppType> (*check)(std::string_view);
    const char* input;
    const char* outcome;  // the canonical id, or the refusal
  };
  const Case cases[] = {
      {&parse_app_for_failover, "claude-desktop", "claude-desktop 不支持故障转移"},
      {&parse_app_for_proxy_route, "claude-desktop", "claude-desktop"},
      {&parse_app_for_proxy, "claude-desktop", "claude-desktop 不支持本地路由"},
      {&parse_app_for_proxy, "qoder", "qoder 不支持本地路由"},
      {&parse_app_for_proxy_route, " Codex ", "codex"},
      {&parse_app_for_failover, "codex", "codex"},
      {&parse_app_for_failover, "opencode", "opencode 不支持故障转移"},
  };
  for (const Case& c : cases) {
    auto r = c.check(c.input);
    EXPECT_EQ(r ? std::string(models::app_type_id(*r)) : r.error().display(), c.outcome) << c.input;
  }
  for (auto check : {&parse_app_for_proxy, &parse_app_for_proxy_route, &parse_app_for_failover}) {
    auto r = check("nonesuch");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("无效的应用类型: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tallowby::commands::auth

namespace tallowby::commands::auth {
namespace {

TEST(AuthCommands, AnswerOverTheDispatcherFrame) {
  cmdtest::FakeShell shell;
  auto answer = shell.call<&run_task<&auth_start_login, "authProvider", "githubDomain",
                                     "targetAccountId", "loginMethod">>(
      "auth_start_login", json::Value{{"authProvider", "agy_oauth"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "Antigravity account state is not available");
  answer = shell.call<&run_task<&auth_cancel_login, "authProvider", "deviceCode">>(
      "auth_cancel_login", json::Value{{"authProvider", "codex_oauth"}, {"deviceCode", "x"}});
  EXPECT_EQ(answer.body, "ChatGPT (Codex) accounts manager is not available");
}

}  // namespace
}  // namespace tallowby::commands::auth
