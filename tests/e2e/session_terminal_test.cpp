// Terminals opened over the bridge by the real program: a provider card's terminal, an
// Antigravity conversation of a card's private folder reopened, and the resume commands this
// platform does not open refused with their texts.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "eventually.hpp"

namespace tallowby::e2e {
namespace {

TEST(SessionTerminal, RefusesCommandsItCannotOpen) {
  TempDir root;
  ProgramEnv env;
  env.home = root.path() / "home";
  env.runtime_dir = root.path() / "run";
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");

  struct Case {
    std::string command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"codex resume 0199a1b2-c3d4", "Terminal resume is only supported on macOS"},
      {"   ", "Resume command is empty"},
  };
  for (const auto& c : cases) {
    auto reply = invoke(*bridge, "launch_session_terminal",
                        json::Value{{"command", c.command}, {"cwd", nullptr}}.dump());
    EXPECT_EQ(reply.status, 400) << reply.body;
    auto text = json::parse(reply.body);
    ASSERT_TRUE(text && text->is_string()) << reply.body;
    EXPECT_EQ(text->get<std::string>(), c.expected);
  }
}

// The real program started with a fake terminal first on its PATH (it records its argv and runs
// its -e command) and a fake tool that reports its argv and environment into out/<tool>-report.
class TerminalBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(out_);
    write_script(bin_ / "x-terminal-emulator",
                 "printf '%s\\n' \"$@\" > '" + (out_ / "terminal-argv").string() +
                     "'\n[ \"$1\" = \"-e\" ] && shift\nexec \"$@\"\n");
  }
  void start() {
    bridge_ = start_headless(program_, env_, root_.path(), "main", kWait);
    ASSERT_TRUE(bridge_.has_value()) << (program_ ? program_->stderr_text() : "");
  }
  // `extra` runs before the report is written, with the tool's arguments.
  void fake_tool(const std::string& name, const std::string& extra = "") {
    const auto tmp = (out_ / (name + ".tmp")).string();
    write_script(bin_ / name, "{ echo \"argv:$*\"; " + extra + " env; } > '" + tmp + "'\nmv '" +
                                  tmp + "' '" + report_path(name).string() + "'\n");
  }
  fs::path report_path(const std::string& name) const { return out_ / (name + "-report"); }
  std::string report(const std::string& name) {
    EXPECT_TRUE(tallowby::testing::eventually([&] { return fs::exists(report_path(name)); }))
        << program_->stderr_text();
    return read_file(report_path(name));
  }
  HttpReply call(const std::string& command, const json::Value& args) {
    return invoke(*bridge_, command, args.dump());
  }

  TempDir root_;
  fs::path bin_ = root_.path() / "bin";
  fs::path out_ = root_.path() / "out";
  tallowby::testing::ScopedEnv path_{"PATH", path_with(bin_)};
  tallowby::testing::ScopedEnv terminal_{"TERMINAL", std::nullopt};
  tallowby::testing::ScopedEnv tmux_{"TMUX", std::nullopt};
  ProgramEnv env_ = private_program_env(root_.path());
  std::unique_ptr<Program> program_;
  std::optional<BridgeInfo> bridge_;
};

TEST_F(TerminalBridge, AntigravityConversationOfAPrivateFolderReopensInTheTerminal) {
  fake_tool("agy");
  tallowby::testing::ScopedEnv key("GEMINI_API_KEY", "inherited-key");
  write_file(env_.home / ".gemini" / "config" / "config.json", "{}");
  start();

  constexpr const char* kSecret = "agy-e2e-secret-5b1c";
  const json::Value card{{"id", "prov1"},
                         {"name", "Gateway card"},
                         {"settingsConfig", {{"env", {{"GEMINI_API_KEY", kSecret}}}}}};
  auto added = call("add_provider", {{"app", "agy"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.status, 200) << added.body;

  const fs::path profile = env_.app_dir() / "agy" / "prov1";
  ASSERT_EQ(profile.string().find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-./:=_"),
            std::string::npos)
      << "the test's folder needs no quoting: " << profile;
  const std::string command = "agy --gemini_dir=" + profile.string() + " --conversation=conv-7f2";
  auto reply = call("launch_session_terminal", {{"command", command}, {"cwd", root_.path().string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "null");

  const std::string text = report("agy");
  EXPECT_NE(text.find("argv:--gemini_dir=" + profile.string() + " --conversation=conv-7f2\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("GEMINI_API_KEY="), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(read_file(out_ / "terminal-argv").find(kSecret), std::string::npos);

  // A conversation id outside letters, digits and "-" is not this card's conversation.
  auto refused = call("launch_session_terminal", {{"command", command + "_x"}, {"cwd", nullptr}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "\"Terminal resume is only supported on macOS\"");
}

TEST_F(TerminalBridge, ACardsTerminalGetsItsSettingsFileAndNoKeyOnAnyCommandLine) {
  fake_tool("claude", "echo \"mode:$(stat -c %a \"$2\")\"; cat \"$2\"; echo;");
  start();

  constexpr const char* kSecret = "sk-ant-e2e-terminal-41d7";
  const json::Value card{
      {"id", "c1"},
      {"name", "Relay"},
      {"settingsConfig",
       {{"env", {{"ANTHROPIC_AUTH_TOKEN", kSecret}, {"ANTHROPIC_BASE_URL", "https://relay.invalid"}}}}}};
  auto added = call("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.status, 200) << added.body;

  auto unknown = call("open_provider_terminal", {{"app", "claude"}, {"providerId", "nope"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "\"提供商 nope 不存在\"");

  auto opened = call("open_provider_terminal", {{"app", "claude"},
                                                {"providerId", "c1"},
                                                {"cwd", root_.path().string()},
                                                {"skipPermissions", true},
                                                {"extraArgs", "--verbose 'two words'"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "null");
  const std::string text = report("claude");
  const auto argv_line = text.substr(0, text.find('\n'));
  const std::string flag = "argv:--settings ";
  EXPECT_TRUE(argv_line.starts_with(flag + env_.runtime_dir.string())) << argv_line;
  EXPECT_TRUE(argv_line.ends_with(" --dangerously-skip-permissions --verbose two words"))
      << argv_line;
  EXPECT_NE(text.find("mode:600\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\"ANTHROPIC_AUTH_TOKEN\": \"") + kSecret), std::string::npos);
  EXPECT_EQ(text.find(std::string("ANTHROPIC_AUTH_TOKEN=") + kSecret), std::string::npos);
  EXPECT_EQ(read_file(out_ / "terminal-argv").find(kSecret), std::string::npos);
  // Once the tool has ended its settings file and folder go.
  const fs::path settings =
      argv_line.substr(flag.size(), argv_line.find(' ', flag.size()) - flag.size());
  EXPECT_TRUE(tallowby::testing::eventually([&] { return !fs::exists(settings.parent_path()); }))
      << settings;
}

// A card bound to a stored Claude account, with that account's folder and identity.
json::Value claude_card(const std::string& id, const std::string& name,
                        std::optional<std::string> account) {
  json::Value card{{"id", id}, {"name", name}, {"category", "official"},
                   {"settingsConfig", json::Value::object()}};
  if (account) {
    card["meta"] = {{"authBinding",
                     {{"source", "managed_account"},
                      {"authProvider", "claude_official"},
                      {"accountId", *account}}}};
  }
  return card;
}

TEST_F(TerminalBridge, ClaudeCardsOpenInTheirBoundAccountOrWithTheLiveKeysMasked) {
  fake_tool("claude", "[ -n \"$2\" ] && [ -f \"$2\" ] && cat \"$2\"; echo;");
  constexpr const char* kLiveKey = "sk-ant-live-key-9c2e";
  const std::string live_settings = std::string(R"({"env": {"ANTHROPIC_AUTH_TOKEN": ")") +
                                    kLiveKey + R"(", "ANTHROPIC_BASE_URL": "https://live.invalid"}, )" +
                                    R"("model": "live-model", "permissions": {"allow": []}})";
  write_file(env_.home / ".claude" / "settings.json", live_settings);
  // Account B: stored, its folder signed in with a refresh token.
  const std::string local_id = "0123456789abcdef0123456789abcdef";
  write_file(env_.app_dir() / "claude_accounts.json",
             R"({"version":1,"accounts":{"acct-b":{"localId":")" + local_id + R"(","addedAt":1}}})");
  const fs::path b_config = env_.app_dir() / "claude-accounts" / local_id / "config";
  write_file(b_config / ".credentials.json",
             R"({"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"}})");
  write_file(b_config / ".claude.json",
             R"({"oauthAccount":{"accountUuid":"uuid-b","organizationUuid":"org-b"}})");
  // Account C: Claude Code's own sign-in, its folder without a usable sign-in.
  write_file(env_.app_dir() / "claude_accounts.json",
             R"({"version":1,"accounts":{"acct-b":{"localId":")" + local_id +
                 R"(","addedAt":1},"acct-c":{"localId":"fedcba9876543210fedcba9876543210","addedAt":2}}})");
  const fs::path c_config =
      env_.app_dir() / "claude-accounts" / "fedcba9876543210fedcba9876543210" / "config";
  write_file(c_config / ".claude.json",
             R"({"oauthAccount":{"accountUuid":"uuid-c","organizationUuid":"org-c"}})");
  write_file(env_.home / ".claude.json",
             R"({"oauthAccount":{"accountUuid":"uuid-c","organizationUuid":"org-c"}})");
  start();

  json::Value relay{{"id", "relay"},
                    {"name", "Relay"},
                    {"settingsConfig", {{"env", {{"ANTHROPIC_API_KEY", "sk-relay"}}}}}};
  for (const auto& card : {relay, claude_card("bound-b", "Work B", "acct-b"),
                           claude_card("bound-c", "Own sign-in", "acct-c"),
                           claude_card("gone", "Gone", "acct-missing")}) {
    auto added = call("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}});
    ASSERT_EQ(added.status, 200) << added.body;
  }

  // Not bound: the live key is blanked in the settings file handed over.
  auto opened = call("open_provider_terminal", {{"app", "claude"}, {"providerId", "relay"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string text = report("claude");
  EXPECT_NE(text.find("\"ANTHROPIC_AUTH_TOKEN\": \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"ANTHROPIC_API_KEY\": \"sk-relay\""), std::string::npos) << text;
  EXPECT_EQ(text.find(kLiveKey), std::string::npos) << text;
  fs::remove(report_path("claude"));

  // Bound to B: B's folder, its shared layer synced first.
  opened = call("open_provider_terminal", {{"app", "claude"}, {"providerId", "bound-b"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  text = report("claude");
  EXPECT_NE(text.find("CLAUDE_CONFIG_DIR=" + b_config.string() + "\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(b_config.parent_path() / ".mirror-state.json"));
  fs::remove(report_path("claude"));

  // Bound to Claude Code's own sign-in while another card is current: refused.
  auto taken = call("open_provider_terminal", {{"app", "claude"}, {"providerId", "bound-c"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_NE(taken.body.find("Claude Code"), std::string::npos) << taken.body;
  auto missing = call("open_provider_terminal", {{"app", "claude"}, {"providerId", "gone"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("Gone"), std::string::npos) << missing.body;

  // An unbalanced quote is refused before anything is prepared.
  auto quoted = call("open_provider_terminal",
                     {{"app", "claude"}, {"providerId", "relay"}, {"extraArgs", "--x 'open"}});
  EXPECT_EQ(quoted.status, 400);
  EXPECT_EQ(quoted.body, "\"附加参数里的引号没有配对\"");
  EXPECT_FALSE(fs::exists(report_path("claude")));

  EXPECT_EQ(read_file(env_.home / ".claude" / "settings.json"), live_settings);
}

TEST_F(TerminalBridge, ACopilotCardOfItsOwnModelOpensOnceItIsInTheProvidersFile) {
  fake_tool("copilot");
  start();
  const json::Value card{
      {"id", "acme"},
      {"name", "Acme"},
      {"settingsConfig",
       json::Value::parse(R"({"provider": {"type": "openai", "wireApi": "responses",
                                            "baseUrl": "https://api.acme.test/v1", "apiKey": "sk-1"},
                              "models": [{"id": "m1"}]})")}};
  auto added = call("add_provider", {{"app", "copilot"}, {"provider", card}, {"addToLive", false}});
  ASSERT_EQ(added.status, 200) << added.body;

  auto refused = call("open_provider_terminal", {{"app", "copilot"}, {"providerId", "acme"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Acme"), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(report_path("copilot")));

  write_file(env_.home / ".copilot" / "providers.json",
             R"({"providers": [{"name": "acme", "type": "openai", "wireApi": "responses",
                                "baseUrl": "https://api.acme.test/v1", "apiKey": "sk-1"}],
                 "models": [{"id": "m1", "provider": "acme"}]})");
  auto opened = call("open_provider_terminal", {{"app", "copilot"}, {"providerId", "acme"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string text = report("copilot");
  EXPECT_NE(text.find("argv:--model=acme/m1"), std::string::npos) << text;
  EXPECT_EQ(text.find("COPILOT_PROVIDER_API_KEY="), std::string::npos) << text;
}

}  // namespace
}  // namespace tallowby::e2e
