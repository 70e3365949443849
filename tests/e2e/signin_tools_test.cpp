// The sign-in centre's tool kinds in the real program, headless, in a temp home, with stand-ins
// for the tools on PATH: Antigravity through agy's ACP sign-in inside a private session bus with
// a keyring of its own (start, paste, poll, status, default, removal, sign-out); a Claude account
// through Claude Code's own sign-in with "copy_link" (paste, poll, status, removal); a CodeBuddy
// sign-in started in a terminal and cancelled; the WorkBuddy status. The sign-in centre's tray
// refresh requests are counted in the program's debug log; no test token reaches the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/json.hpp"
#include "e2e/agy_world.hpp"
#include "e2e/e2e_support.hpp"
#include "private_keyring.hpp"

namespace tallowby::e2e {
namespace {

constexpr std::string_view kTrayAsked = "[AuthCenter] 请求刷新托盘菜单";

int tray_requests(const ProgramEnv& env, const Program& program) {
  const std::string logs = program_logs(env, program);
  int n = 0;
  for (auto at = logs.find(kTrayAsked); at != std::string::npos;
       at = logs.find(kTrayAsked, at + 1)) {
    ++n;
  }
  return n;
}

// A started program with the sign-in centre's debug lines logged.
struct Started {
  std::unique_ptr<Program> program;
  BridgeInfo bridge;
  HttpReply call(const std::string& command, const json::Value& body) const {
    return invoke(bridge, command, json::dump_compact(body));
  }
};
void start_with_debug_log(Started& s, const ProgramEnv& env, const fs::path& log_dir) {
  auto b = start_headless(s.program, env, log_dir, "main", kWait);
  ASSERT_TRUE(b.has_value()) << s.program->stderr_text();
  s.bridge = *b;
  auto logged = s.call("set_log_config", {{"config", {{"enabled", true}, {"level", "debug"}}}});
  ASSERT_EQ(logged.status, 200) << logged.body;
}

// Polls until the poll answers something other than null.
HttpReply poll_until_account(const Started& s, const std::string& kind, const std::string& code) {
  HttpReply last;
  EXPECT_TRUE(eventually(
      [&] {
        last = s.call("auth_poll_for_account", {{"authProvider", kind}, {"deviceCode", code}});
        return last.status != 200 || last.body != "null";
      },
      kWait));
  return last;
}

// ---- Antigravity ----------------------------------------------------------------------------

constexpr const char* kAgyChildVar = "TALLOWBY_SIGNIN_TOOLS_AGY_CHILD";
const std::string kAgyLink =
    "https://accounts.google.com/o/oauth2/auth?state=s1&response_type=code&"
    "redirect_uri=https%3A%2F%2Fantigravity.google%2Foauth-callback";

// The command the fake agy runs once it has the code: agy's keyring client storing `signin`.
std::string agy_stores(const json::Value& signin) {
  return "printf '%s' '" + json::dump_compact(signin) + "' | " + kAgyKeyringStore;
}

void agy_bridge_cases() {
  TempDir dir;
  ProgramEnv env = program_env_with_fake_agy(dir.path());
  const fs::path code_file = dir.path() / "agy-code";
  ::setenv("FAKE_AGY_LINK", kAgyLink.c_str(), 1);
  ::setenv("FAKE_AGY_CODE", code_file.c_str(), 1);
  // agy's own keyring client stores the new sign-in once it has the code.
  ::setenv("FAKE_AGY_STORE", agy_stores(agy_test_signin("new")).c_str(), 1);
  ASSERT_TRUE(agy_keyring_store(json::dump_compact(agy_test_signin("old"))));

  Started s;
  start_with_debug_log(s, env, dir.path());
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  auto started = s.call("auth_start_login", {{"authProvider", "agy_oauth"}});
  ASSERT_EQ(started.status, 200) << started.body << s.program->stderr_text();
  json::Value start = json::parse(started.body).value();
  EXPECT_EQ(start["login_surface"], "acp");
  EXPECT_EQ(start["verification_uri"], kAgyLink);
  EXPECT_EQ(start["interval"], 1);
  const std::string flow = start["device_code"].get<std::string>();
  EXPECT_EQ(s.call("auth_poll_for_account", {{"authProvider", "agy_oauth"}, {"deviceCode", flow}})
                .body,
            "null");

  auto pasted = s.call("agy_account_submit_paste", {{"flowId", flow}, {"value", "paste-code-secret"}});
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  auto polled = poll_until_account(s, "agy_oauth", flow);
  ASSERT_EQ(polled.status, 200) << polled.body;
  json::Value account = json::parse(polled.body).value();
  EXPECT_EQ(account["id"], "new");
  EXPECT_EQ(account["login"], "new@example.com");
  EXPECT_EQ(account["is_default"], true);
  EXPECT_EQ(read_file(code_file), "paste-code-secret");
  EXPECT_EQ(tray_requests(env, *s.program), 1);

  // The sign-in agy held before was taken into the store at the start.
  auto status = s.call("auth_get_status", {{"authProvider", "agy_oauth"}});
  ASSERT_EQ(status.status, 200) << status.body;
  json::Value listed = json::parse(status.body).value();
  EXPECT_EQ(listed["default_account_id"], "new");
  ASSERT_EQ(listed["accounts"].size(), 2u) << status.body;
  EXPECT_FALSE(listed.contains("uncollected_login"));

  // Back to the old account: agy's own sign-in is switched.
  auto chosen =
      s.call("auth_set_default_account", {{"authProvider", "agy_oauth"}, {"accountId", "old"}});
  EXPECT_EQ(chosen.body, "null") << s.program->stderr_text();
  EXPECT_NE(agy_keyring_lookup().find("rt-secret-old"), std::string::npos);
  EXPECT_EQ(tray_requests(env, *s.program), 2);

  EXPECT_EQ(
      s.call("auth_remove_account", {{"authProvider", "agy_oauth"}, {"accountId", "new"}}).body,
      "null");
  EXPECT_EQ(s.call("auth_logout", {{"authProvider", "agy_oauth"}}).body, "null");
  EXPECT_EQ(tray_requests(env, *s.program), 4);
  auto store = json::parse(read_file(env.app_dir() / "agy_accounts.json"));
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)["accounts"].empty()) << store->dump();
  EXPECT_EQ((*store)["dismissed"], json::Value(json::Value::array({"new", "old"})));
  EXPECT_EQ((*store)["dismissed_emails"]["old"], "old@example.com");
  // agy's own sign-in stays as it was.
  EXPECT_NE(agy_keyring_lookup().find("rt-secret-old"), std::string::npos);

  expect_no_secrets(program_logs(env, *s.program), {"rt-secret-old", "rt-secret-new",
                                                    "at-secret-old", "at-secret-new",
                                                    "paste-code-secret"});
}

TEST(AgySigninBridge, AntigravityThroughAgysAcpSignIn) {
  if (::getenv(kAgyChildVar) != nullptr) {
    agy_bridge_cases();
    return;
  }
  tallowby::testing::expect_passes_in_private_keyring(
      "AgySigninBridge.AntigravityThroughAgysAcpSignIn", kAgyChildVar, std::chrono::seconds(240));
}

// ---- Claude, CodeBuddy and WorkBuddy --------------------------------------------------------

// Claude Code's sign-in: names its link (in the link file the program hands it, and on its
// output), reads the pasted code, then signs its folder in; its status command names the plan.
constexpr const char* kFakeClaude = R"PY(#!/usr/bin/env python3
import json, os, sys
if sys.argv[1:3] == ["auth", "status"]:
    print(json.dumps({"email": "claude@example.com", "subscriptionType": "pro"}))
    sys.exit(0)
link = "https://claude.ai/oauth/authorize?code=true&redirect_uri=http%3A%2F%2Flocalhost%3A45454%2Fcallback"
opened = os.environ.get("TALLOWBY_CLAUDE_OPENED_URL")
if opened:
    with open(opened, "w") as f:
        f.write(link)
print(link, flush=True)
code = sys.stdin.readline().strip()
cfg = os.environ["CLAUDE_CONFIG_DIR"]
with open(os.path.join(os.environ["FAKE_CLAUDE_OUT"], "code"), "w") as f:
    f.write(code)
with open(os.path.join(cfg, ".credentials.json"), "w") as f:
    json.dump({"claudeAiOauth": {"accessToken": "sk-ant-oat-e2e-secret",
                                 "refreshToken": "sk-ant-ort-e2e-secret",
                                 "expiresAt": 4102444800000}}, f)
with open(os.path.join(cfg, ".claude.json"), "w") as f:
    json.dump({"oauthAccount": {"accountUuid": "u-claude", "organizationUuid": "org",
                                "emailAddress": "claude@example.com"}}, f)
)PY";

std::string codebuddy_sign_in(const std::string& uid, const std::string& token) {
  return R"({"auth":{"accessToken":")" + token + R"(","refreshToken":"r-)" + token +
         R"(","domain":"codebuddy.cn"},"account":{"uid":")" + uid + R"(","nickname":"N)" + uid +
         R"("}})";
}

class SigninToolsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out_);
    write_script(bin_ / "claude", kFakeClaude);
    // A terminal that runs what it is asked to; CodeBuddy's login only notes that it ran (the
    // user closes it without signing in).
    write_script(bin_ / "x-terminal-emulator",
                 "[ \"$1\" = \"-e\" ] && shift\nexec \"$@\"\n");
    write_script(bin_ / "codebuddy", "echo ran > '" + (out_ / "codebuddy-ran").string() + "'\n");
    fs::create_directories(env_.app_dir());
    write_file(auth_dir() / "Tencent-Cloud.coding-copilot.info",
               codebuddy_sign_in("u1", "codebuddy-token-secret"));
    write_file(auth_dir() / "workbuddy-desktop.info",
               R"({"account":{"uid":"w1","nickname":"Wendy"},"auth":{"accessToken":"workbuddy-token-secret"}})");
    start_with_debug_log(s_, env_, root_.path());
  }
  fs::path auth_dir() const {
    return env_.home / ".local" / "share" / "CodeBuddyExtension" / "Data" / "Public" / "auth";
  }
  json::Value answer(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = json::parse(reply.body);
    return parsed ? *parsed : json::Value();
  }

  TempDir root_;
  fs::path bin_ = root_.path() / "bin";
  fs::path out_ = root_.path() / "out";
  tallowby::testing::ScopedEnv path_{"PATH", path_with(bin_)};
  tallowby::testing::ScopedEnv out_env_{"FAKE_CLAUDE_OUT", out_.string()};
  tallowby::testing::ScopedEnv terminal_{"TERMINAL", std::nullopt};
  tallowby::testing::ScopedEnv tmux_{"TMUX", std::nullopt};
  ProgramEnv env_ = private_program_env(root_.path());
  Started s_;
};

// The login terminal looks agy up on every call: one installed while the program runs is the
// one the terminal runs.
TEST_F(SigninToolsBridge, TheAgyLoginTerminalFindsAnAgyInstalledMeanwhile) {
  auto missing = s_.call("agy_account_open_login_terminal", json::Value::object());
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_NE(missing.body.find("No Antigravity CLI (agy) was found"), std::string::npos)
      << missing.body;
  write_script(bin_ / "agy", "echo \"$@\" > '" + (out_ / "agy-ran").string() + "'\n");
  auto opened = s_.call("agy_account_open_login_terminal", json::Value::object());
  EXPECT_EQ(opened.body, "null") << s_.program->stderr_text();
  EXPECT_TRUE(eventually([&] { return fs::exists(out_ / "agy-ran"); }, kWait));
}

TEST_F(SigninToolsBridge, ClaudeCodeBuddyAndWorkBuddyKinds) {
  // Claude: the link is only shown, the user pastes the code.
  json::Value start = answer(s_.call(
      "auth_start_login", {{"authProvider", "claude_official"}, {"loginMethod", "copy_link"}}));
  const std::string flow = start["device_code"].get<std::string>();
  ASSERT_EQ(flow.size(), 32u) << start.dump();
  EXPECT_NE(start["verification_uri"].get<std::string>().find("https://claude.ai/oauth/authorize"),
            std::string::npos);
  EXPECT_FALSE(start.contains("browser_opened"));  // written only when true
  EXPECT_EQ(s_.call("auth_poll_for_account",
                    {{"authProvider", "claude_official"}, {"deviceCode", flow}})
                .body,
            "null");
  auto pasted = s_.call("claude_account_submit_paste", {{"flowId", flow}, {"pasted", "claude-paste-secret#state-1"}});
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  auto polled = poll_until_account(s_, "claude_official", flow);
  json::Value account = answer(polled);
  EXPECT_EQ(account["id"], flow);
  EXPECT_EQ(account["login"], "claude@example.com");
  EXPECT_EQ(account["plan"], "pro");  // from `claude auth status --json`
  EXPECT_EQ(read_file(out_ / "code"), "claude-paste-secret#state-1");
  EXPECT_EQ(tray_requests(env_, *s_.program), 1);

  json::Value claude =
      answer(s_.call("auth_get_status", {{"authProvider", "claude_official"}}));
  ASSERT_EQ(claude["accounts"].size(), 1u) << claude.dump();
  EXPECT_EQ(claude["accounts"][0]["id"], flow);
  EXPECT_TRUE(claude["default_account_id"].is_null());
  const fs::path folder = env_.app_dir() / "claude-accounts" / flow;
  EXPECT_TRUE(fs::exists(folder / "config" / ".credentials.json"));

  // An unknown id is refused without a tray refresh; the stored one goes with its folder.
  auto unknown = s_.call("auth_remove_account",
                         {{"authProvider", "claude_official"}, {"accountId", "nope"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("This account isn't on this computer."), std::string::npos)
      << unknown.body;
  EXPECT_EQ(tray_requests(env_, *s_.program), 1);
  EXPECT_EQ(s_.call("auth_remove_account", {{"authProvider", "claude_official"}, {"accountId", flow}})
                .body,
            "null");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(answer(s_.call("auth_get_status", {{"authProvider", "claude_official"}}))["accounts"]
                  .empty());
  EXPECT_EQ(tray_requests(env_, *s_.program), 2);

  // CodeBuddy: its login opens in a terminal with the current sign-in put aside; cancelling
  // gives it back.
  const fs::path codebuddy_file = auth_dir() / "Tencent-Cloud.coding-copilot.info";
  const fs::path marker = auth_dir() / "Tencent-Cloud.coding-copilot.info.logged-out";
  json::Value cb_start = answer(s_.call("auth_start_login", {{"authProvider", "codebuddy_oauth"}}));
  ASSERT_TRUE(cb_start.contains("device_code")) << s_.program->stderr_text();
  const std::string cb_flow = cb_start["device_code"].get<std::string>();
  EXPECT_EQ(cb_start["expires_in"], 900);
  EXPECT_TRUE(eventually([&] { return fs::exists(out_ / "codebuddy-ran"); }, kWait));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(s_.call("auth_poll_for_account",
                    {{"authProvider", "codebuddy_oauth"}, {"deviceCode", cb_flow}})
                .body,
            "null");
  EXPECT_EQ(s_.call("auth_cancel_login", {{"authProvider", "codebuddy_oauth"}, {"deviceCode", cb_flow}})
                .body,
            "true");
  EXPECT_EQ(s_.call("auth_cancel_login", {{"authProvider", "codebuddy_oauth"}, {"deviceCode", cb_flow}})
                .body,
            "false");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(read_file(codebuddy_file), codebuddy_sign_in("u1", "codebuddy-token-secret"));
  json::Value codebuddy =
      answer(s_.call("auth_get_status", {{"authProvider", "codebuddy_oauth"}}));
  ASSERT_EQ(codebuddy["accounts"].size(), 1u) << codebuddy.dump();
  EXPECT_EQ(codebuddy["default_account_id"], "u1@codebuddy.cn");

  // WorkBuddy: the desktop app's sign-in, once collected, is listed as the current account.
  EXPECT_EQ(answer(s_.call("auth_get_status", {{"authProvider", "workbuddy_account"}}))["accounts"]
                .size(),
            0u);
  answer(s_.call("workbuddy_account_import_current", json::Value::object()));
  json::Value workbuddy =
      answer(s_.call("auth_get_status", {{"authProvider", "workbuddy_account"}}));
  ASSERT_EQ(workbuddy["accounts"].size(), 1u) << workbuddy.dump();
  EXPECT_EQ(workbuddy["default_account_id"], "w1");
  EXPECT_EQ(workbuddy["accounts"][0]["login"], "Wendy");
  EXPECT_EQ(workbuddy["accounts"][0]["is_default"], true);
  EXPECT_EQ(tray_requests(env_, *s_.program), 2);

  expect_no_secrets(program_logs(env_, *s_.program),
                    {"sk-ant-oat-e2e-secret", "sk-ant-ort-e2e-secret", "claude-paste-secret",
                     "codebuddy-token-secret", "workbuddy-token-secret"});
}

}  // namespace
}  // namespace tallowby::e2e
