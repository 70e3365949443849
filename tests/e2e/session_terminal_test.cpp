// Terminals opened over the bridge by the real program: a provider card's terminal, an
// Antigravity conversation of a card's private folder reopened, and the resume commands this
// platform does not open refused with their texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "eventually.hpp"

namespace tallowby::e2e {
namespace {

constexpr auto kWait = tallowby::testing::kWaitLimit;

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

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

std::string path_with(const fs::path& bin) {
  const char* old = std::getenv("PATH");
  return bin.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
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

}  // namespace
}  // namespace tallowby::e2e
