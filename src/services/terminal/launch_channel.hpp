#pragma once
// The launcher mode of the program and its one-time socket. A terminal is started with
// `<program> --terminal-launch <id>`; the launcher it runs connects to "launch-<id>.sock" in the
// private temporary folder, receives what to run (program, arguments, variables to set and to
// clear, working folder, banner, temporary files), runs it in the terminal and reports its exit
// code on the same socket. Keys and tokens thus reach the tool only through its environment:
// they are never written into a file or a command line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::services::terminal {

inline constexpr std::string_view kTerminalLaunchFlag = "--terminal-launch";

// A variable for the tool: set to `value`, or cleared when there is none.
struct EnvEntry {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvEntry&) const = default;
};

// What the launcher runs.
struct LauncherSpec {
  std::string program;            // a path, or a name looked up on the tool's PATH
  std::vector<std::string> args;  // after the program
  std::vector<EnvEntry> env;      // applied in order over the launcher's environment
  std::optional<std::string> cwd;
  std::string banner;                   // printed before the tool starts (empty: no line)
  std::vector<std::string> temp_files;  // removed once the tool has ended
  // After the tool: print `exit_line` and wait for a key before the window closes.
  bool pause = false;
  std::string exit_line;
};

std::string encode_launcher_spec(const LauncherSpec& spec);
Result<LauncherSpec> decode_launcher_spec(std::string_view line);

// Whether `id` has the form of a launch id (a lower-case hyphenated UUID).
bool is_launch_id(std::string_view id);
std::filesystem::path launch_socket_path(const std::filesystem::path& dir, std::string_view id);

// The program's end of one launch: a 0600 socket bound in `dir` (the private temporary folder),
// removed from the folder once a launcher connected or the socket goes away.
class LaunchSocket {
 public:
  static Result<LaunchSocket> create(const std::filesystem::path& dir);
  LaunchSocket(LaunchSocket&& other) noexcept;
  LaunchSocket& operator=(LaunchSocket&& other) noexcept;
  LaunchSocket(const LaunchSocket&) = delete;
  LaunchSocket& operator=(const LaunchSocket&) = delete;
  ~LaunchSocket();

  const std::string& id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }

  enum class Accepted { Connected, TimedOut, Stopped };
  // Waits up to `limit` for one launcher of this user; a peer of another uid is refused and the
  // wait goes on. `should_stop` is asked between waits (every 100 ms).
  Result<Accepted> accept_own(std::chrono::milliseconds limit,
                              const std::function<bool()>& should_stop);
  Status send_line(std::string_view line);

  struct LineOutcome {
    bool timed_out = false;
    std::optional<std::string> line;  // none: closed without a line
  };
  // The first line the launcher sends (at most 128 bytes read, trimmed; empty counts as none).
  LineOutcome read_line(std::chrono::milliseconds limit);

 private:
  LaunchSocket(int listen_fd, std::string id, std::filesystem::path path)
      : listen_fd_(listen_fd), id_(std::move(id)), path_(std::move(path)) {}
  void unlink_path();
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::string id_;
  std::filesystem::path path_;
};

// The launcher side, run by the main executable for `--terminal-launch <id>`: connects to the
// launch socket in `dir`, runs the tool, reports its exit code and answers the process's exit
// code.
int run_launcher_mode(std::string_view id, const std::filesystem::path& dir);
// The same in the private temporary folder of this user.
int run_launcher_mode(std::string_view id);

}  // namespace tallowby::services::terminal
