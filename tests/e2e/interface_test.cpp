// The embedded interface over the real program's bridge: pages with their content policy,
// brotli only for clients that accept it, and the window grants of a page's session.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "ui/asset_pack.hpp"

namespace tallowby::e2e {
namespace {

class InterfaceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home);
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    program_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                         "main");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << program_->stderr_text();
    bridge_ = *b;
  }

  HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> extra) {
    HttpRequest req;
    req.method = "GET";
    req.target = target;
    req.headers = {{"Host", bridge_.host}, {"Authorization", "Bearer " + bridge_.token}};
    req.headers.insert(req.headers.end(), extra.begin(), extra.end());
    return http_call(bridge_.port, req);
  }

  // A cookie session of the window's page, as a browser gets it from the opened URL.
  std::string page_session(const std::string& label) {
    auto opened = get("/ipc/open-url?label=" + label, {});
    EXPECT_EQ(opened.status, 200) << opened.body;
    std::string url = json::parse(opened.body).value()["url"].get<std::string>();
    HttpRequest req;
    req.method = "GET";
    req.target = url.substr(bridge_.url.size());
    req.headers = {{"Host", bridge_.host}};
    auto redirected = http_call(bridge_.port, req);
    EXPECT_EQ(redirected.status, 303);
    std::string cookie = redirected.headers["set-cookie"];
    return cookie.substr(0, cookie.find(';'));
  }

  HttpReply call_as_page(const std::string& cookie, const std::string& command,
                         const std::string& body = "{}") {
    HttpRequest req;
    req.target = "/ipc/invoke/" + command;
    req.body = body;
    req.headers = {{"Host", bridge_.host},
                   {"Cookie", cookie},
                   {"Origin", bridge_.url},
                   {"Content-Type", "application/json"}};
    return http_call(bridge_.port, req);
  }

  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> program_;
  BridgeInfo bridge_;
};

TEST_F(InterfaceHost, PagesArePlainUnlessTheClientAcceptsBrotli) {
  auto plain = get("/", {});
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_EQ(plain.headers["content-type"], "text/html");
  EXPECT_NE(plain.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  const std::string policy = plain.headers["content-security-policy"];
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("ipc:"), std::string::npos) << policy;
  auto theme = ui::pack::inline_theme_script(plain.body);
  if (theme) {  // a build with the web step
    EXPECT_NE(policy.find(ui::pack::sha256_source(*theme)), std::string::npos) << policy;
  }

  auto packed = get("/", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(packed.status, 200);
  if (theme) {
    EXPECT_EQ(packed.headers["content-encoding"], "br");
    EXPECT_EQ(ui::pack::brotli_decompress(packed.body), plain.body);
  }
  EXPECT_EQ(packed.headers["content-security-policy"], policy);

  // The panel page through its ".html" fallback; a script carries no policy.
  auto panel = get("/tray-panel", {});
  ASSERT_EQ(panel.status, 200);
  if (theme) {
    EXPECT_NE(panel.body.find("<body class=\"tray-panel\">"), std::string::npos);
    auto src = plain.body.find("src=\"/assets/");
    ASSERT_NE(src, std::string::npos);
    std::string script = plain.body.substr(src + 5, plain.body.find('"', src + 5) - src - 5);
    auto js = get(script, {});
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.headers["content-type"], "text/javascript");
    EXPECT_EQ(js.headers.count("content-security-policy"), 0u);
  }
}

TEST_F(InterfaceHost, ThePanelMayNotCloseOrExitWhileMainMayMinimise) {
  const std::string panel = page_session("tray-panel");
  ASSERT_FALSE(panel.empty());
  for (const char* op : {"plugin:window|close", "plugin:process|exit", "plugin:log|log"}) {
    auto refused = call_as_page(panel, op);
    EXPECT_EQ(refused.status, 400) << op;
    EXPECT_EQ(refused.body, json::dump_compact(
                                json::Value(std::string("Command ") + op + " not allowed by ACL")));
  }
  // The program's own commands are the panel's too; so are the shared queries.
  EXPECT_EQ(call_as_page(panel, "get_init_error").status, 200);
  EXPECT_EQ(call_as_page(panel, "plugin:app|version").body, "\"4.0.50\"");

  const std::string main = page_session("main");
  auto minimised = call_as_page(main, "plugin:window|minimize");
  EXPECT_EQ(minimised.status, 200) << minimised.body;
  EXPECT_EQ(call_as_page(main, "plugin:window|is_minimized").body, "true");
  auto link = call_as_page(main, "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(link.body, "\"Not allowed to open url file:///etc/passwd\"");
  EXPECT_EQ(call_as_page(main, "plugin:store|get").body,
            "\"Command plugin:store|get not allowed by ACL\"");
  // The program still runs: the refused exit did nothing.
  EXPECT_EQ(invoke(bridge_, "get_init_error", "{}").status, 200);
}

TEST_F(InterfaceHost, ConfigStatusTellsWhetherAToolIsSetUpAndWhere) {
  auto status = [&](const std::string& app) {
    auto r = invoke(bridge_, "get_config_status", json::dump_compact(json::Value{{"app", app}}));
    EXPECT_EQ(r.status, 200) << app << ": " << r.body;
    return json::parse(r.body).value_or(json::Value());
  };
  auto claude = status("claude");
  EXPECT_EQ(claude["exists"], false);
  EXPECT_EQ(claude["path"], (env_.home / ".claude" / "settings.json").string());

  // Codex counts as set up with an auth file or a config.toml that holds more than blanks.
  const fs::path codex = env_.home / ".codex";
  fs::create_directories(codex);
  std::ofstream(codex / "config.toml") << "\n   \n";
  EXPECT_EQ(status("codex")["exists"], false);
  std::ofstream(codex / "config.toml") << "model = \"x\"\n";
  EXPECT_EQ(status("codex")["exists"], true);
  EXPECT_EQ(status("codex")["path"], codex.string());

  auto unknown = invoke(bridge_, "get_config_status", R"({"app":"nope"})");
  EXPECT_EQ(unknown.status, 400);
  auto unknown_folder = invoke(bridge_, "open_config_folder", R"({"app":"nope"})");
  EXPECT_EQ(unknown_folder.body, unknown.body);
}

TEST_F(InterfaceHost, SavedSettingsComeBackAndTheLaunchSwitchIsLeftToItsOwnCommand) {
  auto read = invoke(bridge_, "get_settings", "{}");
  ASSERT_EQ(read.status, 200) << read.body;
  json::Value settings = json::parse(read.body).value();
  EXPECT_FALSE(settings.contains("webdavBackup"));
  settings["launchOnStartup"] = true;
  settings["showProviderSearch"] = false;
  auto saved =
      invoke(bridge_, "save_settings", json::dump_compact(json::Value{{"settings", settings}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "true");
  json::Value again = json::parse(invoke(bridge_, "get_settings", "{}").body).value();
  EXPECT_EQ(again["launchOnStartup"], true);
  EXPECT_EQ(again["showProviderSearch"], false);
  // Saving the switch writes no launch-at-login entry; set_auto_launch does.
  EXPECT_FALSE(fs::exists(env_.home / ".config" / "autostart"));
}

}  // namespace
}  // namespace tallowby::e2e
