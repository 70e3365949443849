// The sign-in centre in the real program, headless, with GitHub and the OpenAI account service
// at one loopback mock named by the override file: a Copilot device sign-in, a ChatGPT device
// sign-in and a ChatGPT browser sign-in (the test plays the browser), each polled until the
// account arrives, then the status, default, removal and sign-out commands; no test token in the
// program's log.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"
#include "e2e/signin_vendor.hpp"
#include "models/base64_text.hpp"

namespace tallowby::e2e {
namespace {

std::string b64(std::string_view text) {
  std::string s = models::base64url_encode(text);
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  return s;
}
std::string id_token(std::string_view sub, std::string_view workspace) {
  return b64(R"({"alg":"RS256"})") + "." +
         b64(json::dump_compact(
             {{"sub", sub},
              {"email", std::string(sub) + "@example.com"},
              {"https://api.openai.com/auth", {{"chatgpt_account_id", workspace}}}})) +
         ".sig";
}
class SigninCentreBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.app_dir());
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    host_ = "127.0.0.1:" + std::to_string(vendor_.port());
    const std::string origin = "http://" + host_;
    signin_.origin = origin;
    std::ofstream(env_.app_dir() / "service-endpoints.json")
        << json::dump_compact({{"github_domain", host_},
                               {"github_enterprise_scheme", "http"},
                               {"github_api", origin},
                               {"copilot_api", origin},
                               {"openai_auth", origin},
                               {"xai_auth_issuer", origin},
                               {"chatgpt_backend", origin}});
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // Polls until the poll answers something other than null.
  HttpReply poll_until_account(const std::string& kind, const std::string& code) {
    HttpReply last;
    EXPECT_TRUE(eventually(
        [&] {
          last = call("auth_poll_for_account", {{"authProvider", kind}, {"deviceCode", code}});
          return last.status != 200 || last.body != "null";
        },
        kWait));
    return last;
  }

  std::string host_;
  SigninVendor signin_{
      .origin = {},
      .xai_access_token = b64(R"({"alg":"RS256"})") + "." +
                          b64(R"({"sub":"xai-user","email":"x@example.com"})") + ".sig",
      .chatgpt_token = [](const std::string& body) {
        const bool browser = body.find("browser-code-secret") != std::string::npos;
        return json::dump_compact(
            {{"access_token", browser ? "at-browser-secret" : "at-device-secret"},
             {"refresh_token", browser ? "rt-browser-secret" : "rt-device-secret"},
             {"id_token", browser ? id_token("bob", "ws-b") : id_token("alice", "ws-a")},
             {"expires_in", 3600}});
      }};
  MockProvider vendor_{[this](const std::string& head, const std::string& body) {
    return signin_.answer(head, body)
        .value_or(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  }};
  TempDir dir_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(SigninCentreBridge, SignInListChooseRemoveAndSignOutOverTheBridge) {
  // GitHub Copilot.
  auto started = call("auth_start_login", {{"authProvider", "github_copilot"}});
  ASSERT_EQ(started.status, 200) << started.body << main_->stderr_text();
  EXPECT_EQ(started.body,
            R"({"provider":"github_copilot","device_code":"gh-dc","user_code":"GH-1",)"
            R"("verification_uri":"https://gh/device","expires_in":900,"interval":5})");
  auto copilot = poll_until_account("github_copilot", "gh-dc");
  ASSERT_EQ(copilot.status, 200) << copilot.body;
  EXPECT_EQ(json::parse(copilot.body).value()["id"], "4242");
  auto status = call("auth_get_status", {{"authProvider", "github_copilot"}});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body).value()["default_account_id"], "4242");
  EXPECT_EQ(
      call("auth_set_default_account", {{"authProvider", "github_copilot"}, {"accountId", "4242"}})
          .body,
      "null");
  EXPECT_EQ(
      call("auth_remove_account", {{"authProvider", "github_copilot"}, {"accountId", "4242"}}).body,
      "null");
  EXPECT_EQ(call("auth_logout", {{"authProvider", "github_copilot"}}).body, "null");
  EXPECT_FALSE(fs::exists(env_.app_dir() / "copilot_auth.json"));

  // ChatGPT by device code.
  auto device = call("auth_start_login", {{"authProvider", "codex_oauth"}});
  ASSERT_EQ(device.status, 200) << device.body;
  EXPECT_EQ(json::parse(device.body).value()["interval"], 5);
  auto alice = poll_until_account("codex_oauth", "dev-1");
  ASSERT_EQ(alice.status, 200) << alice.body;
  const std::string alice_id = json::parse(alice.body).value()["id"].get<std::string>();

  // ChatGPT in the browser: the test is the browser coming back to the callback.
  auto browser =
      call("auth_start_login", {{"authProvider", "codex_oauth"}, {"loginMethod", "browser"}});
  ASSERT_EQ(browser.status, 200) << browser.body;
  const auto start = json::parse(browser.body).value();
  const std::string link = start["verification_uri"].get<std::string>();
  const auto at = link.find("&state=") + 7;
  const std::string state = link.substr(at, link.find('&', at) - at);
  HttpRequest back;
  back.method = "GET";
  back.target = "/auth/callback?code=browser-code-secret&state=" + state;
  back.headers = {{"Host", "127.0.0.1:1455"}};
  EXPECT_EQ(http_call(1455, back).status, 200);
  auto bob = poll_until_account("codex_oauth", start["device_code"].get<std::string>());
  ASSERT_EQ(bob.status, 200) << bob.body;
  const std::string bob_id = json::parse(bob.body).value()["id"].get<std::string>();

  auto codex = json::parse(call("auth_get_status", {{"authProvider", "codex_oauth"}}).body).value();
  EXPECT_EQ(codex["accounts"].size(), 2u);
  EXPECT_EQ(
      call("auth_set_default_account", {{"authProvider", "codex_oauth"}, {"accountId", bob_id}})
          .body,
      "null");
  EXPECT_EQ(
      call("auth_remove_account", {{"authProvider", "codex_oauth"}, {"accountId", alice_id}}).body,
      "null");
  EXPECT_EQ(call("auth_logout", {{"authProvider", "codex_oauth"}}).body, "null");
  EXPECT_FALSE(fs::exists(env_.app_dir() / "codex_oauth_auth.json"));

  // xAI.
  auto xai = call("auth_start_login", {{"authProvider", "xai_oauth"}});
  ASSERT_EQ(xai.status, 200) << xai.body;
  EXPECT_EQ(xai.body, R"({"provider":"xai_oauth","device_code":"xai-dc","user_code":"XA-1",)"
                      R"("verification_uri":"https://x/device","expires_in":600,"interval":8})");
  auto grok = poll_until_account("xai_oauth", "xai-dc");
  ASSERT_EQ(grok.status, 200) << grok.body;
  EXPECT_EQ(json::parse(grok.body).value()["id"], "xai-user");
  auto xai_status =
      json::parse(call("auth_get_status", {{"authProvider", "xai_oauth"}}).body).value();
  EXPECT_EQ(xai_status["default_account_id"], "xai-user");
  EXPECT_EQ(
      call("auth_set_default_account", {{"authProvider", "xai_oauth"}, {"accountId", "xai-user"}})
          .body,
      "null");
  EXPECT_EQ(
      call("auth_remove_account", {{"authProvider", "xai_oauth"}, {"accountId", "xai-user"}}).body,
      "null");
  EXPECT_EQ(call("auth_logout", {{"authProvider", "xai_oauth"}}).body, "null");
  EXPECT_EQ(
      call("auth_cancel_login", {{"authProvider", "xai_oauth"}, {"deviceCode", "xai-dc"}}).body,
      R"("Login cancellation is only supported for Codex OAuth")");

  // Antigravity with neither agy nor its desktop app installed names both; its status still
  // answers (nobody signed in).
  auto agy = call("auth_start_login", {{"authProvider", "agy_oauth"}});
  EXPECT_EQ(agy.status, 400);
  EXPECT_NE(agy.body.find("No Antigravity CLI (agy) was found"), std::string::npos) << agy.body;
  auto agy_status = call("auth_get_status", {{"authProvider", "agy_oauth"}});
  EXPECT_EQ(agy_status.status, 200) << agy_status.body;

  std::string logs;
  for (const auto& e : fs::directory_iterator(env_.app_dir() / "logs")) {
    logs += read_file(e.path());
  }
  EXPECT_NE(logs.find("[CopilotAuth]"), std::string::npos);
  for (const char* secret : {"gho_e2e_secret_token", "cop-e2e-secret", "device-code-secret",
                             "browser-code-secret", "at-device-secret", "rt-device-secret",
                             "at-browser-secret", "rt-browser-secret", "xai-refresh-secret"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tallowby::e2e
