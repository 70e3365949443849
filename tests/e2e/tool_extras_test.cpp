// The Pi, Oh My Pi, OpenClaw and Hermes page commands over the real program's bridge in a
// temporary home: the providers each tool's own files hold and its default one, a Pi card's
// usage script, the imports of OpenClaw's and Hermes' live providers, and Hermes' web interface
// opened through a fake opener once something answers on its port.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"

namespace tallowby::e2e {
namespace {

class ToolExtrasBridge : public ::testing::Test {
 protected:
  // Writes each tool's files first and starts the program last, so the program finds them at
  // start-up. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    // "zeta" stands before "alpha" on purpose: the tests expect the ids in file order, which a
    // sorted list would not give.
    write_file(env_.home / ".pi" / "agent" / "models.json",
          R"({"providers":{"zeta":{"baseUrl":"https://z.example/v1","api":"openai-completions",)"
          R"("apiKey":"Z","models":[{"id":"z1"}]},"alpha":{"baseUrl":"https://a.example/v1",)"
          R"("api":"openai-completions","apiKey":"A","models":[{"id":"a1"}]}}})");
    write_file(env_.home / ".omp" / "agent" / "models.yml",
          "providers:\n  openrouter:\n    baseUrl: https://or.example/v1\n    apiKey: K\n"
          "    api: openai-completions\n    models:\n      - id: m1\n"
          "  local:\n    baseUrl: http://127.0.0.1:1/v1\n    apiKey: L\n"
          "    api: openai-completions\n    models:\n      - id: m2\n");
    // The model's own name holds a slash too. The expected default provider is "openrouter", the
    // part before the first slash of "openrouter/anthropic/claude".
    write_file(env_.home / ".omp" / "agent" / "config.yml",
          "modelRoles:\n  default: openrouter/anthropic/claude\n");
    write_file(openclaw_config(), openclaw_text("https://oc.example/v1"));
    write_file(hermes_config(), hermes_text("https://h.example/v1"));
    // A fake opener records the address it was given.
    write_file(bin_.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                        (dir_.path() / "opened.txt").string() + "\"\n");
    ::chmod((bin_.path() / "xdg-open").c_str(), 0755);
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path openclaw_config() const { return env_.home / ".openclaw" / "openclaw.json"; }
  fs::path hermes_config() const { return env_.home / ".hermes" / "config.yaml"; }
  // Only the address varies; the id stays "oc1". Writing the file again with another address thus
  // changes a known provider and does not add a second one.
  static std::string openclaw_text(const std::string& url) {
    return R"({"models":{"mode":"merge","providers":{"oc1":{"baseUrl":")" + url +
           R"(","api":"openai-completions","models":[{"id":"m1","name":"Model One"}]}}}})";
  }
  // As with openclaw_text, the name "h1" stays the same and only the address moves.
  static std::string hermes_text(const std::string& url) {
    return "custom_providers:\n  - name: h1\n    base_url: " + url + "\n    model: m\n";
  }
  // Joins the log files in whatever order the directory yields them. It serves as failure text
  // only, where the order does not matter.
  std::string program_log() const {
    std::string logs;
    for (const auto& e : fs::directory_iterator(env_.app_dir() / "logs")) {
      logs += read_file(e.path());
    }
    return logs;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }

  TempDir dir_;
  TempDir bin_;
  // Held by pointer so that a test can stop the server halfway with reset().
  std::unique_ptr<MockProvider> hermes_web_ =
      std::make_unique<MockProvider>([](const std::string&, const std::string&) {
        // An error status on purpose: the program has to take an answer of this kind as a sign of
        // life.
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      });
  // A copy of the number, which stays usable after hermes_web_ has been reset.
  const unsigned short web_port_ = hermes_web_->port();
  // Blanks and one "+" around the number are allowed.
  tallowby::testing::ScopedEnv port_{"HERMES_WEB_PORT", " +" + std::to_string(web_port_) + " "};
  // The directory of the fake opener comes first, so its xdg-open is found before an installed
  // one. The rest of PATH is kept, and an unset PATH counts as empty text.
  tallowby::testing::ScopedEnv path_{
      "PATH", bin_.path().string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")};
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

// Rewrites the tools' files while the program runs and asks again after each change, so every
// answer has to come from the files as they are now and not from what was read at start-up.
TEST_F(ToolExtrasBridge, StateOfPiAndOhMyPi) {
  auto pi = call("get_pi_current_state", json::Value::object());
  ASSERT_EQ(pi.status, 200) << pi.body;
  EXPECT_EQ(pi.body, R"({"enabledProviderIds":["zeta","alpha"],"defaultProviderId":null})");
  // A settings.json that is no object leaves the default null; the list still comes.
  write_file(env_.home / ".pi" / "agent" / "settings.json", "[1]");
  pi = call("get_pi_current_state", json::Value::object());
  ASSERT_EQ(pi.status, 200) << pi.body;
  EXPECT_EQ(pi.body, R"({"enabledProviderIds":["zeta","alpha"],"defaultProviderId":null})");
  write_file(env_.home / ".pi" / "agent" / "settings.json", R"({"defaultProvider":"alpha"})");
  pi = call("get_pi_current_state", json::Value::object());
  EXPECT_EQ(pi.body, R"({"enabledProviderIds":["zeta","alpha"],"defaultProviderId":"alpha"})");

  auto omp = call("get_omp_current_state", json::Value::object());
  ASSERT_EQ(omp.status, 200) << omp.body;
  EXPECT_EQ(omp.body,
            R"({"enabledProviderIds":["openrouter","local"],"defaultProviderId":"openrouter"})");
  // The byte 0xff cannot occur in UTF-8. Unlike the broken settings.json above, which only costs
  // the default, an unreadable provider file fails the whole command.
  write_file(env_.home / ".omp" / "agent" / "models.yml", "providers: \xff\n");
  omp = call("get_omp_current_state", json::Value::object());
  EXPECT_EQ(omp.status, 400);
  EXPECT_NE(omp.body.find("omp.errors.invalidYaml"), std::string::npos) << omp.body;
}

TEST_F(ToolExtrasBridge, PiUsageScriptIsStoredOnTheCardWithinItsLimit) {
  ASSERT_EQ(call("get_providers", {{"app", "pi"}}).status, 200);
  // 1440 is the largest interval accepted; the copy below differs from this script by that one
  // number, 1441, and is refused.
  const json::Value script{
      {"enabled", true}, {"language", "javascript"}, {"code", "return 1"}, {"autoQueryInterval", 1440}};
  auto saved = call("update_pi_provider_usage_script",
                    {{"app", "pi"}, {"id", "alpha"}, {"usageScript", script}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "true");
  json::Value too_often = script;
  too_often["autoQueryInterval"] = 1441;
  auto refused = call("update_pi_provider_usage_script",
                      {{"app", "pi"}, {"id", "alpha"}, {"usageScript", too_often}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("1441"), std::string::npos) << refused.body;
  // "codex" is refused for the kind of app, with the id and script that were just accepted for Pi.
  auto codex = call("update_pi_provider_usage_script",
                    {{"app", "codex"}, {"id", "alpha"}, {"usageScript", script}});
  EXPECT_EQ(codex.status, 400);
  EXPECT_NE(codex.body.find("Usage metadata updates only support Pi and Omp"), std::string::npos)
      << codex.body;
  // The request says "oh-my-pi" and the error says "omp": the longer name is accepted and mapped
  // before the provider is looked up.
  auto missing = call("update_pi_provider_usage_script",
                      {{"app", "oh-my-pi"}, {"id", "nobody"}, {"usageScript", script}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("omp provider 'nobody' not found"), std::string::npos)
      << missing.body;
  // Read back after the three refusals: 1440 shows both that the first script was stored and that
  // the refused 1441 did not replace it.
  const auto providers = json::parse(call("get_providers", {{"app", "pi"}}).body);
  ASSERT_TRUE(providers.has_value());
  EXPECT_EQ((*providers)["alpha"]["meta"]["usage_script"]["autoQueryInterval"], 1440)
      << providers->dump();
}

// Lets the start-up import settle, moves both providers to a new address, and runs each import
// command twice: the first run must count the change, the second must find none.
TEST_F(ToolExtrasBridge, LiveImportsOfOpenClawAndHermesCountWhatChanged) {
  // The start-up import takes the providers the files held at start.
  for (const char* app : {"openclaw", "hermes"}) {
    // The import runs at its own pace, so the list is polled until it holds the one provider.
    // Rewriting the files earlier could let that import take the new address, and the command
    // would then count 0 instead of 1.
    EXPECT_TRUE(tallowby::testing::eventually([&] {
      auto listed = json::parse(call("get_providers", {{"app", app}}).body);
      return listed && listed->is_object() && listed->size() == 1;
    })) << app;
  }
  // Then the commands count only what changed since.
  write_file(openclaw_config(), openclaw_text("https://moved.example/v1"));
  write_file(hermes_config(), hermes_text("https://moved.example/v1"));
  for (const char* command :
       {"import_openclaw_providers_from_live", "import_hermes_providers_from_live"}) {
    auto first = call(command, json::Value::object());
    ASSERT_EQ(first.status, 200) << command << ": " << first.body;
    // One provider per file with a new address gives "1". The file is not touched again, so the
    // second run gives "0".
    EXPECT_EQ(first.body, "1") << command << "\n" << program_log();
    auto again = call(command, json::Value::object());
    EXPECT_EQ(again.body, "0") << command;
  }
}

TEST_F(ToolExtrasBridge, HermesWebUiOpensOnlyWhenItAnswers) {
  // A 404 from the status address still means the interface runs.
  auto opened = call("open_hermes_web_ui", {{"path", "sessions"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "null");
  const std::string base = "http://127.0.0.1:" + std::to_string(web_port_);
  // The opener is a process of its own and may write its record after the command has answered,
  // hence the polling. "sessions" was sent without a slash, and the address gets one.
  EXPECT_TRUE(tallowby::testing::eventually(
      [&] { return read_file(dir_.path() / "opened.txt") == base + "/sessions"; }))
      << read_file(dir_.path() / "opened.txt");
  // A lower bound only, so that more than one check of the status address would pass too.
  EXPECT_GE(hermes_web_->requests(), 1);
  EXPECT_TRUE(hermes_web_->last_request().starts_with("get /api/status "))
      << hermes_web_->last_request();

  // Nothing listening: the fixed offline answer and nothing opened.
  hermes_web_.reset();
  // The record of the first opening must go, or the last check of this test would find the old
  // file.
  fs::remove(dir_.path() / "opened.txt");
  auto offline = call("open_hermes_web_ui", json::Value::object());
  EXPECT_EQ(offline.status, 400);
  // The quotes belong to the body, since the error comes as a JSON string.
  EXPECT_EQ(offline.body, R"("hermes_web_offline")");
  EXPECT_FALSE(fs::exists(dir_.path() / "opened.txt"));
}

}  // namespace
}  // namespace tallowby::e2e
