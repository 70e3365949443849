#pragma once
// Helpers for the freedesktop .desktop entries that stand in for the Windows Run key,
// URL-protocol registration and the installed-programs list: the running executable's path,
// lossy text for paths, the Exec field's quoting (so that any path, with spaces, quotes, '%'
// or line breaks, reaches the launcher as exactly one argument), and the reader of the
// installed applications' entries.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::platform {

// The path of the running executable (/proc/self/exe), or the Io error of the query.
Result<std::string> current_exe_path();

// `in` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in);

// One argument in the Exec field's quoting: always double-quoted, with '"', '`', '$'
// and '\' escaped, '%' doubled, then escaped once more as a desktop string value.
std::string desktop_exec_arg(std::string_view arg);

// A desktop string value (Name=...): '\' escaped, line breaks and tabs as escapes.
std::string desktop_string_value(std::string_view text);

// ---- installed applications ----------------------------------------------------------------

// The keys of one entry's [Desktop Entry] group that installed-program lookups read.
struct DesktopEntry {
  std::optional<std::string> name;      // Name
  std::optional<std::string> icon;      // Icon (absolute paths only)
  std::optional<std::string> location;  // Path
  std::optional<std::string> exec;      // Exec
};

DesktopEntry parse_desktop_entry(std::string_view text);
// Every "*.desktop" file of the folders, each folder's files in name order; files that cannot be
// read and folders that cannot be listed are skipped.
std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::filesystem::path>& dirs);

// Where installed applications register: $XDG_DATA_HOME/applications, then "applications" in
// every absolute folder of $XDG_DATA_DIRS (default /usr/local/share:/usr/share). Under a test
// home the system folders are "<home>/usr/share" instead.
std::vector<std::filesystem::path> desktop_application_dirs();

// A Name= that stands for the product `label`: trimmed and compared without regard to ASCII
// case, the label itself or the label, a space and a version (an optional "v", then a digit).
bool desktop_name_matches_label(std::string_view name, std::string_view label);
bool desktop_app_installed(const std::vector<std::filesystem::path>& dirs, std::string_view label);

}  // namespace tallowby::platform
