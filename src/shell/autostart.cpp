/*
 * Turns launch at login on or off by writing or deleting one desktop entry in the user's autostart
 * folder. The public pair first builds an entry for the running executable, then passes it with
 * the folder to the `_in` variants, which do the file work. The file is the only state kept.
 */
#include "shell/autostart.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "platform/atomic_write.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/xdg.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kAutostartLog = "tallowby_lib::auto_launch";

// An error with a code is reduced to the system's text for it; one without falls back to its own
// display text.
std::string system_text(const AppError& e) { return e.code ? os_error_text(e.code) : e.display(); }

}  // namespace

Result<AutoLaunch> build_auto_launch() {
  auto exe = platform::current_exe_path();
  if (!exe) {
    return fail(AppError::message(fmt::format("无法获取应用路径: {}", system_text(exe.error()))));
  }
  return AutoLaunch{kAutoLaunchName, platform::lossy_utf8(*exe), {}};
}

std::string render_autostart_entry(const AutoLaunch& entry) {
  std::string exec = platform::desktop_exec_arg(entry.exe_path);
  // Each argument is quoted on its own, so the joining spaces stay separators; with no args, Exec
  // is just the path.
  for (const auto& a : entry.args) {
    exec += ' ';
    exec += platform::desktop_exec_arg(a);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      platform::desktop_string_value(entry.name), exec);
}

std::filesystem::path autostart_dir() { return platform::config_home() / "autostart"; }

Status enable_auto_launch_in(const std::filesystem::path& dir, const AutoLaunch& entry) {
  auto failed = [](std::error_code ec) {
    return fail(AppError::message(fmt::format("启用开机自启失败: {}", os_error_text(ec))));
  };
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so enabling again goes on to the write.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return failed(ec);
  }
  auto written = platform::write_file_atomic(dir / kAutoLaunchFile, render_autostart_entry(entry));
  if (!written) {
    const AppError& e = written.error();
    if (e.code) {
      return failed(e.code);
    }
    return fail(AppError::message(fmt::format("启用开机自启失败: {}", e.display())));
  }
  TLOG_INFO(kAutostartLog, "已启用开机自启");
  return {};
}

Status disable_auto_launch_in(const std::filesystem::path& dir, const AutoLaunch& entry) {
  std::filesystem::path file = dir / kAutoLaunchFile;
  // A missing file is a failure too (ENOENT), so disabling twice fails the second time.
  if (::unlink(file.c_str()) != 0) {
    return fail(AppError::message(
        fmt::format("禁用开机自启失败: {}", os_error_text({errno, std::generic_category()}))));
  }
  TLOG_INFO(kAutostartLog, "已禁用开机自启");
  return {};
}

Status enable_auto_launch() {
  AutoLaunch entry = TRY(build_auto_launch());
  return enable_auto_launch_in(autostart_dir(), entry);
}

Status disable_auto_launch() {
  // A failed path lookup returns here, before the file is touched.
  AutoLaunch entry = TRY(build_auto_launch());
  return disable_auto_launch_in(autostart_dir(), entry);
}

}  // namespace tallowby::shell
