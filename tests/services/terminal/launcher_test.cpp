#include "services/terminal/launcher.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "eventually.hpp"
#include "platform/private_temp.hpp"
#include "services/terminal/terminals.hpp"

const char* tallowby_test_launcher_stub();

namespace tallowby::services::terminal {
namespace {

namespace fs = std::filesystem;
constexpr const char* kKey = "sk-ant-secret-7f3a";

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temp home for one launch: its own private temporary folder (through XDG_RUNTIME_DIR), a
// PATH holding a fake x-terminal-emulator that runs its -e argv, and a fake tool that reports
// its argv, environment, working folder and whether its settings file exists.
class LaunchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tallowby-launch-XXXXXX";
    root = ::mkdtemp(tmpl);
    runtime = root / "run";
    bin = root / "bin";
    work = root / "work dir";
    out = root / "out";
    for (const auto& d : {runtime, bin, work, out}) {
      fs::create_directories(d);
    }
    fs::permissions(runtime, fs::perms::owner_all);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
      saved_runtime = old;
    }
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("TALLOWBY_TEST_INHERITED", "from-program", 1);
    write_script(bin / "x-terminal-emulator", "[ \"$1\" = \"-e\" ] && shift\nexec \"$@\"\n");
    write_script(bin / "faketool",
                 "out=\"$1\"\n"
                 "{ echo \"argv:$*\"; echo \"pwd:$(pwd)\";"
                 " [ -f \"$3\" ] && echo settings:present; env; } > \"$out.tmp\"\n"
                 "mv \"$out.tmp\" \"$out\"\nexit 3\n");
  }
  void TearDown() override {
    if (saved_runtime) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    ::unsetenv("TALLOWBY_TEST_INHERITED");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  TerminalLauncher launcher() {
    auto real = platform::real_terminal_starter();
    auto argvs = started;
    platform::TerminalStarter recording = real;
    recording.start = [real, argvs](const std::vector<std::string>& argv) {
      argvs->push_back(argv);
      return real.start(argv);
    };
    return TerminalLauncher{
        .starter = recording,
        .preferred_terminal = [this] { return preferred; },
        .host = [this] { return platform::TerminalHost{.path_list = bin.string()}; },
        .launcher_program = tallowby_test_launcher_stub(),
        .socket_dir = [] { return platform::private_temp_dir(); },
        .connect_limit = std::chrono::seconds(30),
        .exit_line_limit = std::chrono::seconds(60),
    };
  }

  // A settings file holding the key, 0600 in a 0700 folder of the private temporary folder.
  fs::path settings_file() {
    auto dir = platform::make_private_temp_subdir("launch-");
    EXPECT_TRUE(dir.has_value());
    auto file = *dir / "claude_settings.json";
    std::ofstream(file) << "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"" << kKey << "\"}}";
    ::chmod(file.c_str(), 0600);
    return file;
  }

  std::optional<std::string> exit_code_text(const fs::path& file) {
    std::optional<std::string> text;
    tallowby::testing::eventually([&] {
      std::error_code ec;
      if (!fs::exists(file, ec)) {
        return false;
      }
      text = read_all(file);
      return true;
    });
    return text;
  }

  fs::path root, runtime, bin, work, out;
  std::optional<std::string> saved_runtime;
  std::optional<std::string> preferred;
  std::shared_ptr<std::vector<std::vector<std::string>>> started =
      std::make_shared<std::vector<std::vector<std::string>>>();
};

TEST_F(LaunchFixture, ToolRunsWithTheSpecAndKeysStayOutOfFilesAndCommandLines) {
  auto settings = settings_file();
  auto report = out / "report";
  auto exit_file = out / "exit-code";
  LaunchRequest request{
      .spec = {.program = (bin / "faketool").string(),
               .args = {report.string(), "--settings", settings.string()},
               .env = {{"ANTHROPIC_AUTH_TOKEN", std::string(kKey)},
                       {"TALLOWBY_TEST_INHERITED", std::nullopt},
                       {"WITH_NEWLINE", std::string("a\nb \" % ^")}},
               .cwd = work.string(),
               .banner = "Using provider-specific claude config:",
               .temp_files = {settings.string()}},
      .cwd = std::nullopt,
      .exit_code_file = exit_file};
  auto launched = launch_through_launcher(launcher(), request);
  ASSERT_TRUE(launched.has_value()) << launched.error();

  EXPECT_EQ(exit_code_text(exit_file), "3\n");
  const std::string text = read_all(report);
  EXPECT_NE(text.find("argv:" + report.string() + " --settings " + settings.string()),
            std::string::npos);
  EXPECT_NE(text.find("pwd:" + work.string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("settings:present"), std::string::npos);
  EXPECT_NE(text.find(std::string("ANTHROPIC_AUTH_TOKEN=") + kKey), std::string::npos);
  EXPECT_NE(text.find("WITH_NEWLINE=a\nb \" % ^"), std::string::npos);
  EXPECT_EQ(text.find("TALLOWBY_TEST_INHERITED"), std::string::npos);

  // The settings file is gone, and no file left under the private folder carries the key.
  EXPECT_FALSE(fs::exists(settings));
  for (const auto& e : fs::recursive_directory_iterator(runtime)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_all(e.path()).find(kKey), std::string::npos) << e.path();
    }
  }
  // The terminal (and the launcher it became) got only the program, the flag and the id.
  ASSERT_EQ(started->size(), 1u);
  const auto& argv = started->front();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[1], "-e");
  EXPECT_EQ(argv[2], tallowby_test_launcher_stub());
  EXPECT_EQ(argv[3], std::string(kTerminalLaunchFlag));
  EXPECT_TRUE(is_launch_id(argv[4]));
  for (const auto& a : argv) {
    EXPECT_EQ(a.find(kKey), std::string::npos);
  }
}

TEST_F(LaunchFixture, KilledLauncherReportsClosedAndTheTempFilesStillGo) {
  auto settings = settings_file();
  auto exit_file = out / "exit-code";
  // The tool kills its parent, the launcher the terminal runs.
  write_script(bin / "killer", "kill -KILL $PPID\n");
  LaunchRequest request{.spec = {.program = (bin / "killer").string(),
                                 .temp_files = {settings.string()}},
                        .exit_code_file = exit_file};
  ASSERT_TRUE(launch_through_launcher(launcher(), request).has_value());
  EXPECT_EQ(exit_code_text(exit_file), "closed\n");
  EXPECT_TRUE(tallowby::testing::eventually([&] { return !fs::exists(settings); }));
}

TEST_F(LaunchFixture, FailedStartsNameTheTerminalAndRemoveTempFiles) {
  struct Case {
    std::string terminal_script;  // empty: no terminal installed
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"exit 5\n", "x-terminal-emulator 启动失败 (exit code: 5)"},
      {"exit 0\n", "启动 x-terminal-emulator 失败: "},  // never connects
      {"", "启动 terminal 失败: "},
  };
  for (const auto& c : cases) {
    fs::remove(bin / "x-terminal-emulator");
    if (!c.terminal_script.empty()) {
      write_script(bin / "x-terminal-emulator", c.terminal_script);
    }
    auto settings = settings_file();
    auto l = launcher();
    l.connect_limit = std::chrono::milliseconds(500);
    auto got = launch_through_launcher(
        l, {.spec = {.program = "faketool", .temp_files = {settings.string()}}});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(c.expected_start)) << got.error();
    EXPECT_FALSE(fs::exists(settings)) << c.expected_start;
  }
  // No socket stays behind.
  for (const auto& e : fs::recursive_directory_iterator(runtime)) {
    EXPECT_NE(e.path().extension(), ".sock") << e.path();
  }
}

TEST_F(LaunchFixture, MissingPreferredTerminalFallsBackToTheAutomaticChain) {
  preferred = "konsole";
  auto exit_file = out / "exit-code";
  write_script(bin / "exit0", "exit 0\n");
  ASSERT_TRUE(launch_through_launcher(
                  launcher(), {.spec = {.program = (bin / "exit0").string()},
                               .exit_code_file = exit_file})
                  .has_value());
  EXPECT_EQ(exit_code_text(exit_file), "0\n");
}

TEST_F(LaunchFixture, SocketIsOwnerOnlyAndRefusesAnotherUser) {
  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir.has_value());
  auto socket = LaunchSocket::create(*dir);
  ASSERT_TRUE(socket.has_value());
  struct stat st{};
  ASSERT_EQ(::lstat(socket->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  // Open the way for the other user so that only the peer check stands in between.
  ::chmod(root.c_str(), 0755);
  ::chmod(runtime.c_str(), 0755);
  ::chmod(dir->c_str(), 0755);
  ::chmod(socket->path().c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(10);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket->path().c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::_exit(11);
    }
    char c = 0;
    // Refused: the program closes the connection without a word.
    ::_exit(::recv(fd, &c, 1, 0) == 0 ? 0 : 12);
  }
  auto accepted = socket->accept_own(std::chrono::milliseconds(3000), [&] {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  });
  ::chmod(dir->c_str(), 0700);
  if (!accepted || *accepted != LaunchSocket::Accepted::Stopped) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, LaunchSocket::Accepted::Stopped);  // the other user was turned away
}

TEST_F(LaunchFixture, CommandTerminalRunsInHomeWithTheProxyAndNoSocks) {
  auto report = out / "report";
  ASSERT_TRUE(launch_command_in_terminal(launcher(), {(bin / "faketool").string(), report.string()},
                                         "hermes_dashboard", "http://127.0.0.1:7890", work)
                  .has_value());
  ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(report); }));
  const std::string text = read_all(report);
  EXPECT_NE(text.find("pwd:" + work.string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("HTTPS_PROXY=http://127.0.0.1:7890"), std::string::npos);
  EXPECT_NE(text.find("NO_PROXY=localhost,127.0.0.1,::1"), std::string::npos);

  auto socks_report = out / "socks";
  ASSERT_TRUE(launch_command_in_terminal(launcher(),
                                         {(bin / "faketool").string(), socks_report.string()},
                                         "codebuddy_login", "socks5://127.0.0.1:1080", work)
                  .has_value());
  ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(socks_report); }));
  EXPECT_EQ(read_all(socks_report).find("socks5://"), std::string::npos);
}

TEST_F(LaunchFixture, ClaudeAccountTerminalClearsProviderVariables) {
  ::setenv("ANTHROPIC_AUTH_TOKEN", kKey, 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/elsewhere", 1);
  auto report = out / "report";
  for (std::optional<fs::path> dir : {std::optional<fs::path>(work), std::optional<fs::path>()}) {
    auto spec = prepare_claude_account_terminal(dir);
    ASSERT_EQ(spec.env.size(), 19u);
    EXPECT_EQ(spec.env.back().name, "CLAUDE_CONFIG_DIR");
    EXPECT_EQ(spec.config_path, dir);
    spec.program = (bin / "faketool").string();
    spec.args = {report.string()};
    fs::remove(report);
    ASSERT_TRUE(launch_in_terminal(launcher(), spec, std::nullopt).has_value());
    ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(report); }));
    const std::string text = read_all(report);
    EXPECT_EQ(text.find(kKey), std::string::npos);
    if (dir) {
      EXPECT_NE(text.find("CLAUDE_CONFIG_DIR=" + dir->string() + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(text.find("CLAUDE_CONFIG_DIR="), std::string::npos);
    }
  }
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

TEST_F(LaunchFixture, AgySignInTerminalReportsItsExitCodeWithoutTheGeminiKey) {
  ::setenv("GEMINI_API_KEY", kKey, 1);
  auto report = out / "report";
  auto exit_file = out / "agy-exit";
  std::ofstream(exit_file) << "stale\n";
  // The fake agy reports into a fixed file: the sign-in terminal passes no arguments.
  write_script(bin / "agy", "env > \"" + report.string() + "\"\nexit 3\n");
  ASSERT_TRUE(
      launch_agy_login_terminal(launcher(), bin / "agy", exit_file, "socks5h://127.0.0.1:1080")
          .has_value());
  EXPECT_EQ(exit_code_text(exit_file), "3\n");
  const std::string text = read_all(report);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_NE(text.find("HTTPS_PROXY=socks5://127.0.0.1:1080"), std::string::npos);
  ::unsetenv("GEMINI_API_KEY");

  auto missing = launch_agy_login_terminal(launcher(), std::nullopt, exit_file, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("未找到 Antigravity CLI（agy）"), std::string::npos);
}

// A detached tmux server stands for the user's tmux session: the launch opens a new window in it.
TEST_F(LaunchFixture, OpensANewWindowInTheRunningTmuxSession) {
  if (!fs::exists("/usr/bin/tmux")) {
    GTEST_SKIP() << "tmux is not installed";
  }
  const fs::path sock = root / "tmux.sock";
  const std::string tmux = "/usr/bin/tmux -S '" + sock.string() + "' ";
  ASSERT_EQ(std::system((tmux + "-f /dev/null new-session -d -s t 'sleep 600'").c_str()), 0);
  fs::create_symlink("/usr/bin/tmux", bin / "tmux");
  ::setenv("TMUX", (sock.string() + ",1,0").c_str(), 1);
  auto report = out / "report";
  auto exit_file = out / "exit-code";
  auto l = launcher();
  l.host = [this] {
    return platform::TerminalHost{.path_list = bin.string(), .in_tmux = true};
  };
  auto launched = launch_through_launcher(
      l, {.spec = {.program = (bin / "faketool").string(), .args = {report.string()}},
          .cwd = work,
          .exit_code_file = exit_file});
  ::unsetenv("TMUX");
  EXPECT_TRUE(launched.has_value()) << launched.error();
  if (launched) {
    EXPECT_EQ(exit_code_text(exit_file), "3\n");
    EXPECT_NE(read_all(report).find("pwd:" + work.string() + "\n"), std::string::npos);
    EXPECT_TRUE(!started->empty() && (*started)[0][1] == "new-window");
  }
  (void)std::system((tmux + "kill-server").c_str());
}

// Debian's xterm on a virtual X display: the real terminal runs the launcher, which runs the tool.
TEST_F(LaunchFixture, RunsInXtermOnAVirtualDisplay) {
  if (!fs::exists("/usr/bin/xterm") || !fs::exists("/usr/bin/Xvfb")) {
    GTEST_SKIP() << "xterm and Xvfb are not installed (Debian packages xterm, xvfb)";
  }
  const fs::path display_file = root / "display";
  const fs::path pid_file = root / "xvfb.pid";
  ASSERT_EQ(std::system(("/usr/bin/Xvfb -displayfd 1 -nolisten tcp -screen 0 640x480x24 > '" +
                         display_file.string() + "' 2>/dev/null & echo $! > '" +
                         pid_file.string() + "'")
                            .c_str()),
            0);
  std::string display;
  const bool up = tallowby::testing::eventually([&] {
    display = read_all(display_file);
    return display.find('\n') != std::string::npos;
  });
  const int xvfb = std::atoi(read_all(pid_file).c_str());
  if (up) {
    display.erase(display.find('\n'));
    std::optional<std::string> saved_display;
    if (const char* old = std::getenv("DISPLAY")) {
      saved_display = old;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    fs::create_symlink("/usr/bin/xterm", bin / "xterm");
    preferred = "xterm";
    auto report = out / "report";
    auto exit_file = out / "exit-code";
    auto launched = launch_through_launcher(
        launcher(), {.spec = {.program = (bin / "faketool").string(),
                              .args = {report.string()},
                              .env = {{"ANTHROPIC_AUTH_TOKEN", std::string(kKey)}},
                              .cwd = work.string()},
                     .cwd = work,
                     .exit_code_file = exit_file});
    EXPECT_TRUE(launched.has_value()) << launched.error();
    if (launched) {
      EXPECT_EQ(exit_code_text(exit_file), "3\n");
      const std::string text = read_all(report);
      EXPECT_NE(text.find("pwd:" + work.string() + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find(std::string("ANTHROPIC_AUTH_TOKEN=") + kKey), std::string::npos);
      ASSERT_FALSE(started->empty());
      EXPECT_EQ((*started)[0][0], (bin / "xterm").string());
      EXPECT_EQ((*started)[0][1], "-e");
    }
    if (saved_display) {
      ::setenv("DISPLAY", saved_display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  if (xvfb > 0) {
    ::kill(xvfb, SIGTERM);
  }
  ASSERT_TRUE(up) << "Xvfb did not report its display";
}

TEST_F(LaunchFixture, CodeBuddySignInRunsTheFoundExecutableEvenInAFolderWithSpaces) {
  const fs::path folder = root / "Code Buddy";
  fs::create_directories(folder);
  auto report = out / "report";
  // Written aside and moved in place, so the report never exists half-written.
  write_script(folder / "codebuddy", "pwd > \"" + report.string() + ".tmp\"\nmv \"" +
                                         report.string() + ".tmp\" \"" + report.string() +
                                         "\"\n");
  EXPECT_EQ(codebuddy_login_argv(std::nullopt), std::vector<std::string>{"codebuddy"});
  ASSERT_TRUE(open_codebuddy_login_terminal(launcher(), folder / "codebuddy", std::nullopt, work)
                  .has_value());
  ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(report); }));
  EXPECT_EQ(read_all(report), work.string() + "\n");
  EXPECT_EQ(hermes_dashboard_argv(), (std::vector<std::string>{"hermes", "dashboard"}));
}

TEST(LaunchSpec, RoundTripsThroughOneLine) {
  LauncherSpec spec{.program = "claude",
                    .args = {"--settings", "/run/x y.json", "a\nb"},
                    .env = {{"A", std::string("1\n2")}, {"B", std::nullopt}},
                    .cwd = "/home/u",
                    .banner = "Starting",
                    .temp_files = {"/run/x y.json"},
                    .pause = true,
                    .exit_line = "[tallowby] Command exited. Press any key to close."};
  auto line = encode_launcher_spec(spec);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = decode_launcher_spec(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, spec.args);
  EXPECT_EQ(back->env, spec.env);
  EXPECT_EQ(back->cwd, spec.cwd);
  EXPECT_TRUE(back->pause);
  EXPECT_FALSE(decode_launcher_spec("{\"program\":1}").has_value());
}

TEST(LaunchId, OnlyUuidTextNamesASocket) {
  EXPECT_TRUE(is_launch_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
  for (std::string bad : {"", "../../etc/passwd", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                          "0f8fad5b-d9cb-469f-a165-70867728950e/..", "0f8fad5bxd9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(is_launch_id(bad)) << bad;
  }
}

TEST(LaunchSweep, RemovesOnlyOldLaunchLeftovers) {
  char tmpl[] = "/tmp/tallowby-sweep-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::create_directories(dir / "launch-old" / "inner");
  std::ofstream(dir / "launch-old.sock") << "";
  std::ofstream(dir / "launch-new.sock") << "";
  std::ofstream(dir / "singleton.sock") << "";
  fs::create_directories(dir / "launch-new");
  fs::last_write_time(dir / "launch-old", old_time);
  fs::last_write_time(dir / "launch-old.sock", old_time);
  fs::last_write_time(dir / "singleton.sock", old_time);
  EXPECT_EQ(sweep_launch_leftovers(dir), 2u);
  EXPECT_FALSE(fs::exists(dir / "launch-old"));
  EXPECT_FALSE(fs::exists(dir / "launch-old.sock"));
  EXPECT_TRUE(fs::exists(dir / "launch-new.sock"));
  EXPECT_TRUE(fs::exists(dir / "launch-new"));
  EXPECT_TRUE(fs::exists(dir / "singleton.sock"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tallowby::services::terminal
