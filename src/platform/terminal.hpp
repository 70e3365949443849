#pragma once
// Terminal emulators on this desktop: which one opens a new window for a command, and the
// argument form each takes. A command always travels as separate argv words, never as a line
// for a shell to read.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::platform {

// How a terminal is told which command to run in its new window.
enum class TerminalForm {
  DoubleDash,  // gnome-terminal -- <command...>
  TmuxWindow,  // tmux new-window [-c <dir>] -- <command...>
  DashE,       // <terminal> -e <command...>
};

struct TerminalChoice {
  std::filesystem::path program;
  std::string name;  // the name used in messages ("gnome-terminal", "tmux", ...)
  TerminalForm form = TerminalForm::DashE;
};

// What the choice looks at: the PATH to search and the two variables of the session.
struct TerminalHost {
  std::string path_list;
  std::optional<std::string> terminal_env;  // $TERMINAL
  bool in_tmux = false;                     // $TMUX is set
};

// The host of this process, searching `path_list` (the effective PATH of the tools).
TerminalHost current_terminal_host(std::string path_list);

// The form a terminal program takes, by its file name.
TerminalForm terminal_form_of(std::string_view program_name);

// The terminal the `preferredTerminal` setting names, when it names one of gnome-terminal,
// konsole, xfce4-terminal, xterm, x-terminal-emulator or tmux and that one is on the PATH.
// Any other value (absent, "cmd", "wt", "powershell", ...) names none.
std::optional<TerminalChoice> preferred_terminal_choice(const std::optional<std::string>& setting,
                                                        const TerminalHost& host);
// Whether the setting names a terminal at all (found or not).
bool names_terminal(const std::optional<std::string>& setting);

// The automatic choice: $TERMINAL, then a new tmux window inside tmux, then x-terminal-emulator,
// gnome-terminal, konsole and xterm, the first one found.
std::optional<TerminalChoice> automatic_terminal_choice(const TerminalHost& host);

// The terminal's argv (program first) that runs `command` (program first) in a new window,
// starting in `cwd` where the terminal takes a folder (tmux).
std::vector<std::string> terminal_argv(const TerminalChoice& terminal,
                                       const std::vector<std::string>& command,
                                       const std::optional<std::filesystem::path>& cwd);

// Starting a terminal: the real one spawns argv[0] (a path) in a session of its own with the
// null device for its standard streams and answers its pid; `terminal_exit_status` answers its
// exit status once it has ended (128 + signal for a signal), nothing while it runs.
struct TerminalStarter {
  std::function<Result<int>(const std::vector<std::string>& argv)> start;
  std::function<std::optional<int>(int pid)> exit_status;
  // Hands the terminal over to a background reaper once it no longer matters how it ends.
  std::function<void(int pid)> release;
};
TerminalStarter real_terminal_starter();

// A starter for tests: records every argv and runs the command part (after the terminal's own
// words) as a real child, as a terminal would; `fail_with` makes the start itself fail.
struct FakeTerminal {
  std::shared_ptr<std::vector<std::vector<std::string>>> started =
      std::make_shared<std::vector<std::vector<std::string>>>();
  std::optional<std::string> fail_with;
  TerminalStarter starter() const;
};

}  // namespace tallowby::platform
