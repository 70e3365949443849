// Terminals opened over the bridge by the real program: a provider card's terminal, an
// Antigravity conversation of a card's private folder reopened, and the resume commands this
// platform does not open refused with their texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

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

// Sets a variable of this process for the program it starts, and puts the old value back.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SessionTerminal, AntigravityConversationOfAPrivateFolderReopensInTheTerminal) {
  TempDir root;
  const fs::path bin = root.path() / "bin";
  const fs::path out = root.path() / "out";
  fs::create_directories(bin);
  fs::create_directories(out);
  // A terminal that records its argv and runs its -e command, and an agy that reports how it
  // was started.
  write_script(bin / "x-terminal-emulator",
               "printf '%s\\n' \"$@\" > '" + (out / "terminal-argv").string() +
                   "'\n[ \"$1\" = \"-e\" ] && shift\nexec \"$@\"\n");
  write_script(bin / "agy", "{ echo \"argv:$*\"; env; } > '" + (out / "agy.tmp").string() +
                                "'\nmv '" + (out / "agy.tmp").string() + "' '" +
                                (out / "agy-report").string() + "'\n");
  const char* old_path = std::getenv("PATH");
  EnvOverride path("PATH", bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin"));
  EnvOverride terminal("TERMINAL", std::nullopt);
  EnvOverride tmux("TMUX", std::nullopt);
  EnvOverride key("GEMINI_API_KEY", "inherited-key");

  ProgramEnv env = private_program_env(root.path());
  write_file(env.home / ".gemini" / "config" / "config.json", "{}");
  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");

  constexpr const char* kSecret = "agy-e2e-secret-5b1c";
  const json::Value card{{"id", "prov1"},
                         {"name", "Gateway card"},
                         {"settingsConfig", {{"env", {{"GEMINI_API_KEY", kSecret}}}}}};
  auto added = invoke(*bridge, "add_provider",
                      json::Value{{"app", "agy"}, {"provider", card}, {"addToLive", false}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;

  const fs::path profile = env.app_dir() / "agy" / "prov1";
  ASSERT_EQ(profile.string().find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-./:=_"),
            std::string::npos)
      << "the test's folder needs no quoting: " << profile;
  const std::string command = "agy --gemini_dir=" + profile.string() + " --conversation=conv-7f2";
  auto reply = invoke(*bridge, "launch_session_terminal",
                      json::Value{{"command", command}, {"cwd", root.path().string()}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "null");

  ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(out / "agy-report"); }))
      << program->stderr_text();
  const std::string report = read_file(out / "agy-report");
  EXPECT_NE(report.find("argv:--gemini_dir=" + profile.string() + " --conversation=conv-7f2\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("GEMINI_API_KEY="), std::string::npos) << report;
  EXPECT_EQ(report.find(kSecret), std::string::npos);
  EXPECT_EQ(read_file(out / "terminal-argv").find(kSecret), std::string::npos);

  // A conversation id outside letters, digits and "-" is not this card's conversation.
  auto refused = invoke(*bridge, "launch_session_terminal",
                        json::Value{{"command", command + "_x"}, {"cwd", nullptr}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "\"Terminal resume is only supported on macOS\"");
}

TEST(ProviderTerminalCommand, ACardsTerminalGetsItsSettingsFileAndNoKeyOnAnyCommandLine) {
  TempDir root;
  const fs::path bin = root.path() / "bin";
  const fs::path out = root.path() / "out";
  fs::create_directories(bin);
  fs::create_directories(out);
  write_script(bin / "x-terminal-emulator",
               "printf '%s\\n' \"$@\" > '" + (out / "terminal-argv").string() +
                   "'\n[ \"$1\" = \"-e\" ] && shift\nexec \"$@\"\n");
  write_script(bin / "claude", "{ echo \"argv:$*\"; echo \"mode:$(stat -c %a \"$2\")\"; cat \"$2\";"
                               " echo; env; } > '" + (out / "claude.tmp").string() + "'\nmv '" +
                                   (out / "claude.tmp").string() + "' '" +
                                   (out / "claude-report").string() + "'\n");
  const char* old_path = std::getenv("PATH");
  EnvOverride path("PATH", bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin"));
  EnvOverride terminal("TERMINAL", std::nullopt);
  EnvOverride tmux("TMUX", std::nullopt);

  ProgramEnv env = private_program_env(root.path());
  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");

  constexpr const char* kSecret = "sk-ant-e2e-terminal-41d7";
  const json::Value card{
      {"id", "c1"},
      {"name", "Relay"},
      {"settingsConfig",
       {{"env", {{"ANTHROPIC_AUTH_TOKEN", kSecret}, {"ANTHROPIC_BASE_URL", "https://relay.invalid"}}}}}};
  auto added = invoke(*bridge, "add_provider",
                      json::Value{{"app", "claude"}, {"provider", card}, {"addToLive", false}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;

  auto unknown = invoke(*bridge, "open_provider_terminal",
                        json::Value{{"app", "claude"}, {"providerId", "nope"}}.dump());
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "\"提供商 nope 不存在\"");

  auto opened = invoke(*bridge, "open_provider_terminal",
                       json::Value{{"app", "claude"},
                                   {"providerId", "c1"},
                                   {"cwd", root.path().string()},
                                   {"skipPermissions", true},
                                   {"extraArgs", "--verbose 'two words'"}}
                           .dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "null");
  ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(out / "claude-report"); }))
      << program->stderr_text();
  const std::string report = read_file(out / "claude-report");
  const auto argv_line = report.substr(0, report.find('\n'));
  EXPECT_TRUE(argv_line.starts_with("argv:--settings " + env.runtime_dir.string())) << argv_line;
  EXPECT_TRUE(argv_line.ends_with(" --dangerously-skip-permissions --verbose two words"))
      << argv_line;
  EXPECT_NE(report.find("mode:600\n"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("\"ANTHROPIC_AUTH_TOKEN\": \"") + kSecret), std::string::npos);
  EXPECT_EQ(report.find(std::string("ANTHROPIC_AUTH_TOKEN=") + kSecret), std::string::npos);
  EXPECT_EQ(read_file(out / "terminal-argv").find(kSecret), std::string::npos);
  // Once the tool has ended its settings file and folder go.
  const std::string settings = argv_line.substr(std::string("argv:--settings ").size(),
                                                argv_line.find(' ', 16) - 16);
  EXPECT_TRUE(tallowby::testing::eventually([&] {
    return !fs::exists(fs::path(settings).parent_path());
  })) << settings;
}

}  // namespace
}  // namespace tallowby::e2e
