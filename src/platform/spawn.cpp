#include "platform/spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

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

// ---- captured runs ------------------------------------------------------------------------

namespace tallowby::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  r = Fd(fds[0]);
  w = Fd(fds[1]);
  return true;
}

AppError errno_error(const std::string& what, int err) {
  return AppError::io(what, std::error_code(err, std::generic_category()));
}

// The argument and environment arrays of a child, built before fork. The environment is this
// process's, with each of `env` replacing the entry of its name in place or added after them
// (a name given twice: the later value).
struct ExecStrings {
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecStrings exec_strings(const std::string& shown, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::vector<std::string>& env_remove = {}) {
  ExecStrings out;
  out.argv_store.push_back(shown);
  out.argv_store.insert(out.argv_store.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view name = entry.substr(0, eq);
    if (std::ranges::find(env_remove, name) != env_remove.end()) {
      continue;
    }
    merged.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : env) {
    auto same = std::ranges::find_if(merged, [&](const auto& kv) { return kv.first == name; });
    if (same != merged.end()) {
      same->second = value;
    } else {
      merged.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : merged) {
    out.env_store.push_back(name + "=" + value);
  }
  for (auto& a : out.argv_store) {
    out.argv.push_back(a.data());
  }
  out.argv.push_back(nullptr);
  for (auto& e : out.env_store) {
    out.envp.push_back(e.data());
  }
  out.envp.push_back(nullptr);
  return out;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

bool is_valid_env_entry(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

namespace {

// Splits one stream's bytes into lines for the sink: LF and CR each end a line.
struct LineSplitter {
  OutputStream stream;
  std::string partial;
  void feed(const OutputLineSink& sink, std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        sink(stream, partial);
        partial.clear();
      } else {
        partial.push_back(c);
      }
    }
  }
  void finish(const OutputLineSink& sink) {
    sink(stream, partial);
    partial.clear();
  }
};

int decode_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// SIGTERM to the group, then SIGKILL once `grace` has passed without the child's exit; reaps it.
void terminate_group(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(-pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      // The leader is gone; what is left of its group still gets the hard kill.
      ::kill(-pid, SIGKILL);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) {
      break;
    }
    ::usleep(10000);
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<CapturedOutput> run_captured(const CapturedRun& run) {
  const std::string shown = run.program.string();
  for (const auto& [name, value] : run.env) {
    if (!is_valid_env_entry(name, value)) {
      return fail(AppError::io(fmt::format("invalid env for {}", name),
                               std::make_error_code(std::errc::invalid_argument)));
    }
  }
  std::filesystem::path program = run.program;
  if (shown.find('/') == std::string::npos) {
    const char* own = std::getenv("PATH");
    std::string_view path_list = own == nullptr ? std::string_view{} : std::string_view{own};
    for (const auto& [name, value] : run.env) {
      if (name == "PATH") {
        path_list = value;
      }
    }
    auto found = find_on_path(shown, path_list);
    if (!found) {
      return fail(errno_error(shown, ENOENT));
    }
    program = *found;
  }
  // Everything the child needs is built before fork: only async-signal-safe calls follow.
  const ExecStrings exec = exec_strings(shown, run.args, run.env, run.env_remove);
  char* const* argv = exec.argv.data();
  char* const* envp = exec.envp.data();
  const std::string cwd = run.working_dir ? run.working_dir->string() : std::string();

  Fd out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(exec_r, exec_w)) {
    return fail(errno_error(shown, errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    return fail(errno_error(shown, errno));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
    }
    ::dup2(out_w.fd, 1);
    ::dup2(err_w.fd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int err = errno;
      (void)!::write(exec_w.fd, &err, sizeof err);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv, envp);
    int err = errno;
    (void)!::write(exec_w.fd, &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so a kill never misses the group
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  int exec_errno = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_r.fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_error(shown, exec_errno));
  }

  CapturedOutput output;
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  bool timed_out = false;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  LineSplitter lines[2] = {{OutputStream::Stdout, {}}, {OutputStream::Stderr, {}}};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    int wait_ms = -1;
    if (run.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    int rc = ::poll(fds, 2, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (run.on_line) {
          lines[i].feed(run.on_line, std::string_view(buf, static_cast<std::size_t>(n)));
        }
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
        if (run.on_line) {
          lines[i].finish(run.on_line);
        }
      }
    }
  }
  int status = 0;
  if (!timed_out) {
    // The output is closed; the child may still run: wait for it within the limit.
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, run.timeout.count() > 0 ? WNOHANG : 0);
      if (r == pid || (r < 0 && errno != EINTR)) {
        break;
      }
      if (r == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          timed_out = true;
          break;
        }
        ::usleep(5000);
      }
    }
  }
  if (timed_out) {
    terminate_group(pid, run.kill_grace);
    return fail(AppError::io(shown, std::make_error_code(std::errc::timed_out)));
  }
  output.status = decode_status(status);
  return output;
}

Result<InteractiveChild> start_interactive(const InteractiveRun& run) {
  const std::string shown = run.program.string();
  const ExecStrings exec = exec_strings(shown, run.args, run.env, run.env_remove);
  char* const* argv = exec.argv.data();
  char* const* envp = exec.envp.data();
  const std::string cwd = run.working_dir ? run.working_dir->string() : std::string();

  Fd in_r, in_w, out_r, out_w, exec_r, exec_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(exec_r, exec_w)) {
    return fail(errno_error(shown, errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    return fail(errno_error(shown, errno));
  }
  if (pid == 0) {
    ::setsid();
    ::dup2(in_r.fd, 0);
    ::dup2(out_w.fd, 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 2);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int err = errno;
      (void)!::write(exec_w.fd, &err, sizeof err);
      ::_exit(127);
    }
    ::execve(shown.c_str(), argv, envp);
    int err = errno;
    (void)!::write(exec_w.fd, &err, sizeof err);
    ::_exit(127);
  }
  in_r.reset();
  out_w.reset();
  exec_w.reset();
  int exec_errno = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_r.fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_error(shown, exec_errno));
  }
  InteractiveChild child{.pid = pid, .stdin_fd = in_w.fd, .stdout_fd = out_r.fd};
  in_w.fd = -1;
  out_r.fd = -1;
  return child;
}

void kill_and_reap(InteractiveChild& child) {
  if (child.stdin_fd >= 0) {
    ::close(child.stdin_fd);
    child.stdin_fd = -1;
  }
  if (child.stdout_fd >= 0) {
    ::close(child.stdout_fd);
    child.stdout_fd = -1;
  }
  if (child.pid <= 0) {
    return;
  }
  const pid_t pid = child.pid;
  child.pid = -1;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

InteractiveWait wait_interactive(InteractiveChild& child, int wake_fd,
                                 std::chrono::milliseconds limit) {
  InteractiveWait out;
  if (child.pid <= 0) {
    out.error = "no child";
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) {
        continue;
      }
      out.error = std::error_code(errno, std::generic_category()).message();
      return out;
    }
    if (info.si_pid == child.pid) {
      // The leader is a zombie: its group still exists, so what it left running goes with it.
      ::kill(-child.pid, SIGKILL);
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      child.pid = -1;
      out.end = InteractiveWait::End::Exited;
      out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return out;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      out.end = InteractiveWait::End::TimedOut;
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{wake_fd, POLLIN, 0};
    const int step = static_cast<int>(std::min<std::int64_t>(left.count(), 20));
    const int ready = ::poll(&p, wake_fd >= 0 ? 1 : 0, std::max(step, 1));
    if (ready > 0) {
      out.end = InteractiveWait::End::Woken;
      return out;
    }
  }
}

std::optional<std::string> read_line_before(int fd, std::string& buffer,
                                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      continue;
    }
    char chunk[8192];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got == 0 && !buffer.empty()) {
        return std::exchange(buffer, std::string());
      }
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  const std::string path = program.string();
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  if (args.empty()) {
    args.push_back(const_cast<char*>(path.c_str()));
  }
  args.push_back(nullptr);
  // The grandchild writes its exec errno into the pipe; a successful exec closes it empty.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(AppError::io_context("pipe", std::error_code(errno, std::generic_category())));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(AppError::io_context("fork", std::error_code(err, std::generic_category())));
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::execv(path.c_str(), args.data());
      int err = errno;
      (void)!::write(fds[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(AppError::io_context("fork", std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return fail(AppError::io(path, std::error_code(child_errno, std::generic_category())));
  }
  return {};
}

}  // namespace tallowby::platform
