#pragma once
// Launch at login (module `auto_launch`). On Linux the registration is an XDG autostart
// entry, "<config_home>/autostart/quillmark-tallowby.desktop":
//   - the Run value (name "Quillmark Tallowby", data: the quoted executable path) is
//     the entry file itself: Name is the display name, Exec the quoted path;
//   - the "approved" marker that enable writes beside it is the entry's
//     "X-GNOME-Autostart-enabled=true" line, so it goes away with the file on disable;
//   - the autostart folder is created when missing (desktops do not always have one).
// Enable overwrites the entry; disable deletes it and fails when there is none. Only the
// settings command `set_auto_launch` calls these; nothing is cached.

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::shell {

inline constexpr const char* kAutoLaunchName = "Quillmark Tallowby";
inline constexpr const char* kAutoLaunchFile = "quillmark-tallowby.desktop";

struct AutoLaunch {
  std::string name;
  std::string exe_path;  // lossy UTF-8 text of the executable's path
  std::vector<std::string> args;
};

// The entry for the running executable, or Message "无法获取应用路径: {}".
Result<AutoLaunch> build_auto_launch();
// The text of the autostart entry for `entry`.
std::string render_autostart_entry(const AutoLaunch& entry);
std::filesystem::path autostart_dir();

// Both fail with the Message "启用开机自启失败: {}" / "禁用开机自启失败: {}" carrying
// the system's error text.
Status enable_auto_launch();
Status disable_auto_launch();
// The same against an explicit folder and entry (tests, and the two above).
Status enable_auto_launch_in(const std::filesystem::path& dir, const AutoLaunch& entry);
Status disable_auto_launch_in(const std::filesystem::path& dir, const AutoLaunch& entry);

}  // namespace tallowby::shell
