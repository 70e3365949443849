#include "platform/desktop_entry.hpp"

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "platform/xdg.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tallowby::platform {

Result<std::string> current_exe_path() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return fail(AppError::io("/proc/self/exe", {errno, std::generic_category()}));
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string lossy_utf8(std::string_view in) { return core::utf8_lossy(in); }

std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string desktop_exec_arg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
    }
    if (c == '%') {
      quoted.push_back('%');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return desktop_string_value(quoted);
}

DesktopEntry parse_desktop_entry(std::string_view text) {
  using core::trim_white_space;
  DesktopEntry entry;
  bool in_group = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_group || line.starts_with('#') || eq == std::string_view::npos) {
      continue;
    }
    std::string_view key = trim_white_space(line.substr(0, eq));
    std::string value(trim_white_space(line.substr(eq + 1)));
    if (key == "Name") {
      entry.name = value;
    } else if (key == "Icon" && std::filesystem::path(value).is_absolute()) {
      entry.icon = value;
    } else if (key == "Path") {
      entry.location = value;
    } else if (key == "Exec") {
      entry.exec = value;
    }
  }
  return entry;
}

std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::filesystem::path>& dirs) {
  namespace fs = std::filesystem;
  std::vector<DesktopEntry> out;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".desktop") {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      if (auto text = core::fs::read_file_bytes(f, 1 << 20)) {
        out.push_back(parse_desktop_entry(*text));
      }
    }
  }
  return out;
}

std::vector<std::filesystem::path> desktop_application_dirs() {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs{data_home() / "applications"};
  if (test_home_active()) {
    dirs.push_back(core::fs::get_home_dir() / "usr" / "share" / "applications");
    return dirs;
  }
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string_view list = env != nullptr && *env != '\0' ? env : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    auto colon = list.find(':');
    fs::path part(std::string(list.substr(0, colon)));
    if (part.is_absolute()) {
      dirs.push_back(part / "applications");
    }
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return dirs;
}

bool desktop_name_matches_label(std::string_view name, std::string_view label) {
  const std::string wanted = core::ascii_lower(label);
  const std::string text = core::ascii_lower(core::trim_white_space(name));
  if (text == wanted) {
    return true;
  }
  if (!text.starts_with(wanted + " ")) {
    return false;
  }
  std::string_view rest = core::trim_white_space(std::string_view(text).substr(wanted.size() + 1));
  if (rest.starts_with('v')) {
    rest.remove_prefix(1);
  }
  return !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
}

bool desktop_app_installed(const std::vector<std::filesystem::path>& dirs, std::string_view label) {
  const auto entries = read_desktop_entries(dirs);
  return std::any_of(entries.begin(), entries.end(), [&](const DesktopEntry& e) {
    return e.name && desktop_name_matches_label(*e.name, label);
  });
}

}  // namespace tallowby::platform
