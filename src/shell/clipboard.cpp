/*
 * Puts text on the clipboard by handing it to the first installed helper that fits the session.
 * Environment variables decide which helpers are candidates, a search finds the program, and a
 * forked child runs it with the text arriving through a pipe. The call returns once the helper has
 * exited, and its exit status decides success.
 */
#include "shell/clipboard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace tallowby::shell {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Runs `argv` with `input` on its standard input and waits for it; the exit status.
Result<int> run_with_input(const std::filesystem::path& program,
                           const std::vector<std::string>& argv, std::string_view input) {
  int fds[2];
  // Close-on-exec drops the child's copies of both ends at execv, while the dup2 copy on
  // descriptor 0 stays. The helper thus sees end of input once the parent closes its write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(AppError::io_context("pipe", std::error_code(errno, std::generic_category())));
  }
  // Built before the fork so that the child has nothing to allocate; the pointers borrow from
  // `argv`.
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const std::string path = program.string();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(AppError::io_context("fork", std::error_code(errno, std::generic_category())));
  }
  if (pid == 0) {
    ::dup2(fds[0], 0);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  // A helper that leaves early must not kill us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 yields 3; a helper killed by signal 9 yields 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Status write_clipboard_text(std::string_view text) {
  std::vector<std::vector<std::string>> candidates;
  if (env_set("WAYLAND_DISPLAY")) {
    candidates.push_back({"wl-copy"});
  }
  if (env_set("DISPLAY")) {
    candidates.push_back({"xclip", "-selection", "clipboard"});
    candidates.push_back({"xsel", "--clipboard", "--input"});
  }
  if (candidates.empty()) {
    return fail(AppError::message("no display: the clipboard is not available"));
  }
  // Only a missing program moves on to the next candidate. The first one found settles the result,
  // even when it fails.
  for (const auto& argv : candidates) {
    auto program = platform::find_program(argv[0]);
    if (!program) {
      continue;
    }
    int rc = TRY(run_with_input(*program, argv, text));
    if (rc != 0) {
      return fail(AppError::message(fmt::format("{} exited with status {}", argv[0], rc)));
    }
    return {};
  }
  return fail(AppError::message("no clipboard helper (wl-copy, xclip or xsel) found"));
}

}  // namespace tallowby::shell
