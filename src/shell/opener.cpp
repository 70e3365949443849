#include "shell/opener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawn.hpp"

namespace tallowby::shell {

namespace {

std::string file_uri(const std::filesystem::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

Status launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return fail(AppError::message("nothing to start"));
  }
  auto program = platform::find_program(argv[0]);
  if (!program) {
    return fail(AppError::message(fmt::format("{} not found on PATH", argv[0])));
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls run.
  const std::string path = program->string();
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    return fail(AppError::io_context("fork", std::error_code(errno, std::generic_category())));
  }
  if (pid == 0) {
    // The middle child starts the program in a new session and leaves at once, so the
    // program is never our child and needs no reaping.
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
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(AppError::message(fmt::format("{} could not be started", argv[0])));
  }
  return {};
}

Status open_with_default_handler(const std::string& target, const DetachedLauncher& launch) {
  return launch({"xdg-open", target});
}

Status reveal_in_file_manager(const std::filesystem::path& path, const DetachedLauncher& launch) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return open_with_default_handler(path.string(), launch);
  }
  if (!std::filesystem::exists(path, ec)) {
    return fail(
        AppError::io(path.string(), std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (platform::find_program("dbus-send")) {
    // The file manager's own service selects the item; without a session bus or the service
    // this fails quickly and the folder is opened instead.
    platform::CapturedRun run{
        .program = "dbus-send",
        .args = {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                 "array:string:" + file_uri(path), "string:"},
        .timeout = std::chrono::milliseconds(3000)};
    if (auto out = platform::run_captured(run); out && out->status == 0) {
      return {};
    }
  }
  return open_with_default_handler(path.parent_path().string(), launch);
}

}  // namespace tallowby::shell
