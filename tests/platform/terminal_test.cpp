/*
 * Checks which terminal is chosen, how its command line is built, and how the fake terminal used
 * in tests behaves. The choice tests fill a temporary folder with dummy executables and make it
 * the only place searched. The command line tests need no folder, because they build the choice by
 * hand.
 */
#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "eventually.hpp"

namespace tallowby::platform {
namespace {

// A folder of executables standing for the installed terminals.
struct TerminalDir {
  std::filesystem::path dir;
  explicit TerminalDir(const std::vector<std::string>& names) {
    char tmpl[] = "/tmp/tallowby-term-XXXXXX";
    // mkdtemp writes the final name into the template, which is why that is a local array and not
    // a string literal.
    dir = ::mkdtemp(tmpl);
    for (const auto& n : names) {
      std::ofstream(dir / n) << "#!/bin/sh\n";
      ::chmod((dir / n).c_str(), 0755);
    }
  }
  ~TerminalDir() { std::filesystem::remove_all(dir); }
  // The host gets only the folder's path, so the TerminalDir must live for as long as the host is
  // used.
  TerminalHost host(std::optional<std::string> terminal = std::nullopt, bool tmux = false) const {
    return TerminalHost{.path_list = dir.string(), .terminal_env = terminal, .in_tmux = tmux};
  }
};

TEST(TerminalChoice, PreferredNamesOnlyKnownTerminals) {
  TerminalDir d({"xterm", "konsole", "tmux", "gnome-terminal"});
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> expected;
  };
  // A setting must match a known name exactly and be installed: "Konsole" gives no choice although
  // konsole is in the folder.
  const std::vector<Case> cases = {
      {"konsole", "konsole"},  {"tmux", "tmux"},        {"xterm", "xterm"},
      {"gnome-terminal", "gnome-terminal"},
      {"xfce4-terminal", std::nullopt},  // named but not installed
      {"cmd", std::nullopt},   {"wt", std::nullopt},    {"powershell", std::nullopt},
      {"Konsole", std::nullopt}, {std::nullopt, std::nullopt},
      {"/tmp/evil", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = preferred_terminal_choice(c.setting, d.host());
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.expected)
        << c.setting.value_or("<absent>");
  }
  // Here only the name counts: xfce4-terminal is recognised although it is not installed and gave
  // no choice above.
  EXPECT_TRUE(names_terminal(std::string("xfce4-terminal")));
  EXPECT_FALSE(names_terminal(std::string("wt")));
}

TEST(TerminalChoice, AutomaticChainOrder) {
  struct Case {
    std::vector<std::string> installed;
    std::optional<std::string> terminal_env;
    bool in_tmux;
    std::optional<std::string> expected;
  };
  // The rows fix the order x-terminal-emulator, gnome-terminal, konsole. A terminal named by the
  // environment beats xterm if installed and is passed over if not. tmux counts only inside a tmux
  // session: on its own outside one, it gives no choice.
  const std::vector<Case> cases = {
      {{"xterm", "konsole", "gnome-terminal", "x-terminal-emulator"}, std::nullopt, false,
       "x-terminal-emulator"},
      {{"xterm", "konsole", "gnome-terminal"}, std::nullopt, false, "gnome-terminal"},
      {{"xterm", "konsole"}, std::nullopt, false, "konsole"},
      {{"xterm", "tmux"}, std::nullopt, true, "tmux"},
      {{"xterm", "tmux"}, std::nullopt, false, "xterm"},
      {{"xterm", "kitty"}, "kitty", true, "kitty"},
      {{"xterm"}, "missing-term", false, "xterm"},
      {{"tmux"}, std::nullopt, false, std::nullopt},
      {{}, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so terminals from one row cannot decide the next.
    TerminalDir d(c.installed);
    auto got = automatic_terminal_choice(d.host(c.terminal_env, c.in_tmux));
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.expected);
    if (got) {
      EXPECT_EQ(got->program, d.dir / *c.expected);
    }
  }
}

TEST(TerminalArgv, FormsPerTerminal) {
  const std::vector<std::string> command = {"/opt/app/bin/tallowby", "--terminal-launch", "id"};
  const std::filesystem::path cwd = "/home/u/work dir";
  auto choice = [](std::string name) {
    return TerminalChoice{.program = "/usr/bin/" + name, .name = name,
                          .form = terminal_form_of(name)};
  };
  EXPECT_EQ(terminal_argv(choice("gnome-terminal"), command, cwd),
            (std::vector<std::string>{"/usr/bin/gnome-terminal", "--", "/opt/app/bin/tallowby",
                                      "--terminal-launch", "id"}));
  // Of the forms tested, only tmux is given the working folder as an argument; without a folder,
  // -c is left out together with its value.
  EXPECT_EQ(terminal_argv(choice("tmux"), command, cwd),
            (std::vector<std::string>{"/usr/bin/tmux", "new-window", "-c", "/home/u/work dir",
                                      "--", "/opt/app/bin/tallowby", "--terminal-launch", "id"}));
  EXPECT_EQ(terminal_argv(choice("tmux"), command, std::nullopt),
            (std::vector<std::string>{"/usr/bin/tmux", "new-window", "--",
                                      "/opt/app/bin/tallowby", "--terminal-launch", "id"}));
  for (std::string name : {"xterm", "konsole", "xfce4-terminal", "x-terminal-emulator"}) {
    EXPECT_EQ(terminal_argv(choice(name), command, cwd),
              (std::vector<std::string>{"/usr/bin/" + name, "-e", "/opt/app/bin/tallowby",
                                        "--terminal-launch", "id"}));
  }
}

TEST(FakeTerminal, RecordsAndRunsTheCommand) {
  FakeTerminal fake;
  auto starter = fake.starter();
  // The fake runs what follows -e, so the 4 comes from the shell and no display is needed.
  auto pid = starter.start({"/usr/bin/xterm", "-e", "/bin/sh", "-c", "exit 4"});
  ASSERT_TRUE(pid.has_value());
  std::optional<int> status;
  // An empty status means the process has not ended yet. The assignment keeps the last answer for
  // the check below.
  ASSERT_TRUE(tallowby::testing::eventually([&] { return (status = starter.exit_status(*pid)); }));
  EXPECT_EQ(status, 4);
  // The record is reached through a pointer, so what the starter adds can be seen from the fake.
  ASSERT_EQ(fake.started->size(), 1u);
  EXPECT_EQ(fake.started->front()[0], "/usr/bin/xterm");

  // With fail_with set, start itself fails, so there is no process id to ask about.
  FakeTerminal failing{.fail_with = std::string("no display")};
  EXPECT_FALSE(failing.starter().start({"/usr/bin/xterm", "-e", "/bin/true"}).has_value());
}

}  // namespace
}  // namespace tallowby::platform
