#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tallowby::platform {

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) {
      end = path_list.size();
    }
    std::string_view dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') {
      continue;
    }
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_on_path(name, path == nullptr ? std::string_view{} : std::string_view{path});
}

namespace {

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// The process's environment with `added` set over it, as "NAME=value" texts.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  for (const auto& [name, value] : added) {
    const std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& entry) { return entry.starts_with(prefix); });
    out.push_back(prefix + value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) {
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

Result<CapturedOutput> run_captured(const CapturedRun& run) {
  const std::string name = run.program.string();
  auto io_error = [&](int code) {
    return fail(AppError::io(name, std::error_code(code, std::generic_category())));
  };
  if (run.working_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*run.working_dir, ec)) {
      return fail(AppError::io(run.working_dir->string(),
                               ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    }
  }
  std::array<Fd, 2> out_pipe;
  std::array<Fd, 2> err_pipe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return io_error(errno);
  }
  out_pipe[0].fd = fds[0];
  out_pipe[1].fd = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return io_error(errno);
  }
  err_pipe[0].fd = fds[0];
  err_pipe[1].fd = fds[1];

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out_pipe[1].fd, 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err_pipe[1].fd, 2);
  if (run.working_dir) {
    posix_spawn_file_actions_addchdir_np(&fa.actions, run.working_dir->c_str());
  }
  std::vector<std::string> argv = run.argv;
  std::vector<std::string> env = merged_environment(run.env);
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, run.program.c_str(), &fa.actions, nullptr, argv_ptrs.data(),
                               env_ptrs.data());
  if (rc != 0) {
    return io_error(rc);
  }
  out_pipe[1].close();
  err_pipe[1].close();

  CapturedOutput output;
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  std::array<pollfd, 2> polls = {pollfd{out_pipe[0].fd, POLLIN, 0},
                                 pollfd{err_pipe[0].fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&output.stdout_text, &output.stderr_text};
  int open_streams = 2;
  char buffer[4096];
  while (open_streams > 0) {
    int wait_ms = -1;
    if (run.timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        output.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(polls.data(), polls.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        polls[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (output.timed_out) {
    ::kill(pid, SIGKILL);
  }
  output.status = wait_status(pid);
  return output;
}

Result<int> run_and_wait(const std::filesystem::path& program,
                         const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    return fail(AppError::io(program.string(), std::error_code(rc, std::generic_category())));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(AppError::io(program.string(), std::error_code(errno, std::generic_category())));
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace tallowby::platform
