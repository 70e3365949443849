#include "platform/terminal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/spawn.hpp"

extern char** environ;

namespace tallowby::platform {

namespace {

constexpr std::array<std::string_view, 6> kNamedTerminals = {
    "gnome-terminal", "konsole", "xfce4-terminal", "xterm", "x-terminal-emulator", "tmux"};
constexpr std::array<std::string_view, 4> kAutomaticChain = {"x-terminal-emulator",
                                                              "gnome-terminal", "konsole", "xterm"};

std::optional<TerminalChoice> found(std::string_view name, const TerminalHost& host) {
  std::optional<std::filesystem::path> program;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (p.is_absolute() && ::access(p.c_str(), X_OK) == 0) {
      program = p;
    }
  } else {
    program = find_on_path(name, host.path_list);
  }
  if (!program) {
    return std::nullopt;
  }
  std::string base = program->filename().string();
  return TerminalChoice{.program = *program, .name = base, .form = terminal_form_of(base)};
}

int status_of(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw);
  }
  return -1;
}

Result<int> spawn_in_own_session(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return fail(AppError::message("empty terminal command"));
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return fail(AppError::io(argv[0], std::error_code(rc, std::generic_category())));
  }
  return static_cast<int>(pid);
}

std::optional<int> exited_status(int pid) {
  int raw = 0;
  pid_t r = ::waitpid(pid, &raw, WNOHANG);
  if (r == pid) {
    return status_of(raw);
  }
  if (r < 0 && errno == ECHILD) {
    return -1;
  }
  return std::nullopt;
}

void reap_in_background(int pid) {
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

TerminalHost current_terminal_host(std::string path_list) {
  TerminalHost host{.path_list = std::move(path_list)};
  if (const char* t = std::getenv("TERMINAL"); t != nullptr && *t != '\0') {
    host.terminal_env = std::string(t);
  }
  if (const char* t = std::getenv("TMUX"); t != nullptr && *t != '\0') {
    host.in_tmux = true;
  }
  return host;
}

TerminalForm terminal_form_of(std::string_view program_name) {
  if (program_name == "gnome-terminal") {
    return TerminalForm::DoubleDash;
  }
  if (program_name == "tmux") {
    return TerminalForm::TmuxWindow;
  }
  return TerminalForm::DashE;
}

bool names_terminal(const std::optional<std::string>& setting) {
  if (!setting) {
    return false;
  }
  for (auto n : kNamedTerminals) {
    if (*setting == n) {
      return true;
    }
  }
  return false;
}

std::optional<TerminalChoice> preferred_terminal_choice(const std::optional<std::string>& setting,
                                                        const TerminalHost& host) {
  if (!names_terminal(setting)) {
    return std::nullopt;
  }
  return found(*setting, host);
}

std::optional<TerminalChoice> automatic_terminal_choice(const TerminalHost& host) {
  if (host.terminal_env) {
    if (auto t = found(*host.terminal_env, host)) {
      return t;
    }
  }
  if (host.in_tmux) {
    if (auto t = found("tmux", host)) {
      return t;
    }
  }
  for (auto name : kAutomaticChain) {
    if (auto t = found(name, host)) {
      return t;
    }
  }
  return std::nullopt;
}

std::vector<std::string> terminal_argv(const TerminalChoice& terminal,
                                       const std::vector<std::string>& command,
                                       const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::string> argv{terminal.program.string()};
  switch (terminal.form) {
    case TerminalForm::DoubleDash:
      argv.emplace_back("--");
      break;
    case TerminalForm::TmuxWindow:
      argv.emplace_back("new-window");
      if (cwd) {
        argv.emplace_back("-c");
        argv.push_back(cwd->string());
      }
      argv.emplace_back("--");
      break;
    case TerminalForm::DashE:
      argv.emplace_back("-e");
      break;
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

TerminalStarter real_terminal_starter() {
  return TerminalStarter{.start = spawn_in_own_session,
                         .exit_status = exited_status,
                         .release = reap_in_background};
}

TerminalStarter FakeTerminal::starter() const {
  auto started_ = started;
  auto fail_ = fail_with;
  return TerminalStarter{
      .start = [started_, fail_](const std::vector<std::string>& argv) -> Result<int> {
        started_->push_back(argv);
        if (fail_) {
          return fail(AppError::message(*fail_));
        }
        // The command follows the terminal's own words: after "--" or "-e".
        std::size_t at = 1;
        while (at < argv.size() && argv[at] != "--" && argv[at] != "-e") {
          ++at;
        }
        std::vector<std::string> command(argv.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(at + 1, argv.size())),
                                         argv.end());
        return spawn_in_own_session(command);
      },
      .exit_status = exited_status,
      .release = reap_in_background};
}

}  // namespace tallowby::platform
