#pragma once
// Helpers for the freedesktop .desktop entries that stand in for the Windows Run key
// and URL-protocol registration: the running executable's path, lossy text for paths,
// and the Exec field's quoting, so that any path (spaces, quotes, '%', line breaks)
// reaches the launcher as exactly one argument.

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

}  // namespace tallowby::platform
