#pragma once
// Opening a tool in a new terminal window through the launcher mode: the terminal runs
// `<program> --terminal-launch <id>`, the launcher connects to the one-time socket and receives
// what to run. The launch succeeds once the launcher has connected; the tool's exit code comes
// back on the socket and, when asked for, lands in an exit-code file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/terminal.hpp"
#include "services/terminal/launch_channel.hpp"

namespace tallowby::services::terminal {

// What a launch needs from the program; tests hand in a fake terminal and short limits.
struct TerminalLauncher {
  platform::TerminalStarter starter;
  std::function<std::optional<std::string>()> preferred_terminal;  // the `preferredTerminal` setting
  std::function<platform::TerminalHost()> host;
  std::filesystem::path launcher_program;  // the executable that has the launcher mode
  std::function<Result<std::filesystem::path>()> socket_dir;  // the private temporary folder
  std::chrono::milliseconds connect_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds exit_line_limit{std::chrono::seconds(660)};
};

// The program's own launcher: the real terminal starter, the settings, the effective PATH of the
// tools, /proc/self/exe and the private temporary folder.
TerminalLauncher real_terminal_launcher();

struct LaunchRequest {
  LauncherSpec spec;
  std::optional<std::filesystem::path> cwd;             // already checked
  std::optional<std::filesystem::path> exit_code_file;  // "<code>\n" or "closed\n" lands here
};

// Opens the terminal and hands the launch over. On failure its temporary files are
// removed; on success they are removed once the tool has ended (by the launcher, and again here
// when the launcher went away without doing so). Errors: "启动 {terminal} 失败: {error}" and
// "{terminal} 启动失败 (exit code: {code})".
std::expected<void, std::string> launch_through_launcher(const TerminalLauncher& launcher,
                                                         LaunchRequest request);

// Removes launch sockets ("launch-*.sock") and launch folders ("launch-*") older than `max_age`
// from `dir`; answers how many entries went.
std::size_t sweep_launch_leftovers(const std::filesystem::path& dir,
                                   std::chrono::seconds max_age = std::chrono::hours(24));

}  // namespace tallowby::services::terminal
