#include "services/terminal/launcher.hpp"

#include <sys/stat.h>

#include <memory>
#include <system_error>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/private_temp.hpp"
#include "services/tools_install/process.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::terminal {

namespace {

constexpr const char* kTarget = "tallowby_lib::services::terminal";

void remove_temp_files(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
}

// The exit-code file gets one line; its temporary name is created exclusively beside it.
void write_exit_code_file(const std::filesystem::path& file, const std::string& content) {
  if (auto st = core::fs::write_file_atomic(file, content, {.new_file_mode = 0600}); !st) {
    TLOG_WARN(kTarget, "[TerminalLaunch] 写入退出码文件失败: {}", st.error().display());
  }
}

// One start in one terminal, up to the launcher's connection.
std::expected<void, std::string> start_and_connect(const TerminalLauncher& launcher,
                                                   const platform::TerminalChoice& terminal,
                                                   LaunchSocket& socket,
                                                   const std::optional<std::filesystem::path>& cwd,
                                                   int& pid_out) {
  auto argv = platform::terminal_argv(
      terminal,
      {launcher.launcher_program.string(), std::string(kTerminalLaunchFlag), socket.id()}, cwd);
  auto pid = launcher.starter.start(argv);
  if (!pid) {
    return std::unexpected(fmt::format("启动 {} 失败: {}", terminal.name, pid.error().display()));
  }
  std::optional<int> failed_code;
  bool ended = false;
  auto accepted = socket.accept_own(launcher.connect_limit, [&] {
    // A terminal that hands the window to a server ends at once with 0; a non-zero end before
    // the launcher connected is a failed start.
    if (ended) {
      return false;
    }
    if (auto st = launcher.starter.exit_status(*pid)) {
      ended = true;
      if (*st != 0) {
        failed_code = *st;
        return true;
      }
    }
    return false;
  });
  if (ended) {
    pid_out = -1;
  }
  if (!accepted) {
    if (!ended) {
      launcher.starter.release(*pid);
    }
    return std::unexpected(
        fmt::format("启动 {} 失败: {}", terminal.name, accepted.error().display()));
  }
  switch (*accepted) {
    case LaunchSocket::Accepted::Connected:
      pid_out = ended ? -1 : *pid;
      return {};
    case LaunchSocket::Accepted::Stopped:
      return std::unexpected(
          fmt::format("{} 启动失败 (exit code: {})", terminal.name, failed_code.value_or(-1)));
    case LaunchSocket::Accepted::TimedOut:
      if (!ended) {
        launcher.starter.release(*pid);
      }
      return std::unexpected(fmt::format("启动 {} 失败: {}", terminal.name,
                                         "the launcher did not connect in time"));
  }
  return std::unexpected(std::string("unreachable"));
}

}  // namespace

TerminalLauncher real_terminal_launcher() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return TerminalLauncher{
      .starter = platform::real_terminal_starter(),
      .preferred_terminal = [] { return settings::preferred_terminal_setting(); },
      .host = [] { return platform::current_terminal_host(tools_install::effective_path()); },
      .launcher_program = exe,
      .socket_dir = [] { return platform::private_temp_dir(); },
  };
}

std::expected<void, std::string> launch_through_launcher(const TerminalLauncher& launcher,
                                                         LaunchRequest request) {
  auto fail_launch = [&](std::string error) -> std::expected<void, std::string> {
    remove_temp_files(request.spec.temp_files);
    return std::unexpected(std::move(error));
  };
  auto dir = launcher.socket_dir();
  if (!dir) {
    return fail_launch(fmt::format("启动终端失败: {}", dir.error().display()));
  }
  auto created = LaunchSocket::create(*dir);
  if (!created) {
    return fail_launch(fmt::format("启动终端失败: {}", created.error().display()));
  }
  auto socket = std::make_shared<LaunchSocket>(std::move(*created));
  const auto host = launcher.host();
  const auto setting = launcher.preferred_terminal();

  int pid = -1;
  std::expected<void, std::string> outcome = std::unexpected(std::string());
  bool started = false;
  if (platform::names_terminal(setting)) {
    if (auto preferred = platform::preferred_terminal_choice(setting, host)) {
      outcome = start_and_connect(launcher, *preferred, *socket, request.cwd, pid);
    } else {
      outcome = std::unexpected(fmt::format("启动 {} 失败: not found on PATH", *setting));
    }
    started = outcome.has_value();
    if (!started) {
      TLOG_WARN(kTarget, "[TerminalLaunch] 首选终端 {} 启动失败，回退到自动选择: {}", *setting,
                outcome.error());
    }
  }
  if (!started) {
    auto automatic = platform::automatic_terminal_choice(host);
    if (!automatic) {
      return fail_launch("启动 terminal 失败: no terminal emulator found on PATH");
    }
    outcome = start_and_connect(launcher, *automatic, *socket, request.cwd, pid);
    if (!outcome) {
      return fail_launch(outcome.error());
    }
  }

  if (pid >= 0) {
    launcher.starter.release(pid);
  }
  if (auto sent = socket->send_line(encode_launcher_spec(request.spec)); !sent) {
    return fail_launch(fmt::format("启动终端失败: {}", sent.error().display()));
  }
  // The exit code comes back on the socket; the temporary files go once the tool has ended,
  // also when the launcher was killed before it removed them.
  std::thread([socket, limit = launcher.exit_line_limit, files = request.spec.temp_files,
               exit_file = request.exit_code_file] {
    auto got = socket->read_line(limit);
    remove_temp_files(files);
    if (got.timed_out) {
      TLOG_DEBUG(kTarget, "[TerminalLaunch] 等待退出码超时，放弃本次监听");
      return;
    }
    if (exit_file) {
      write_exit_code_file(*exit_file, got.line ? *got.line + "\n" : std::string("closed\n"));
    }
  }).detach();
  return {};
}

std::size_t sweep_launch_leftovers(const std::filesystem::path& dir, std::chrono::seconds max_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("launch-")) {
      continue;
    }
    std::error_code tec;
    auto st = std::filesystem::symlink_status(it->path(), tec);
    if (tec || std::filesystem::is_symlink(st)) {
      continue;
    }
    auto when = std::filesystem::last_write_time(it->path(), tec);
    if (tec || now - when < max_age) {
      continue;
    }
    std::error_code rec;
    std::filesystem::remove_all(it->path(), rec);
    if (!rec) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace tallowby::services::terminal
