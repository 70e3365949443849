/*
 * Turns a target into an `xdg-open` command line and passes it to a launcher, which callers can
 * replace with their own. Revealing a path has three outcomes: a folder is opened itself, a
 * missing path fails, and for another existing item `dbus-send` is asked to select it, with the
 * parent folder as the fallback.
 */
#include "shell/opener.hpp"

#include <fmt/format.h>

#include "platform/spawn.hpp"

namespace tallowby::shell {

namespace {

// Keeps unreserved characters and the slash, and percent-encodes each other byte: a space (0x20)
// becomes %20 and a comma %2C. dbus-send splits array items at commas, so the encoding also keeps
// the path one item.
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
  return platform::start_detached(*program, argv);
}

Status open_with_default_handler(const std::string& target, const DetachedLauncher& launch) {
  return launch({"xdg-open", target});
}

Status reveal_in_file_manager(const std::filesystem::path& path, const DetachedLauncher& launch) {
  std::error_code ec;
  // With `ec`, a failed query reads as false instead of throwing, so control moves on to the
  // existence test.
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
