/*
 * Locates the `agy` command-line program and the `antigravity` desktop executable, and prepares
 * the commands that start programs. The command-line search walks an ordered folder list and takes
 * the first executable that is not the wrapper. The desktop search filters desktop entries by
 * display name, turns each match into candidate paths and tests them, then falls back to the
 * default folders. No result is kept between calls here, and the lower-level searches take their
 * folders as arguments, so a caller can point them at another tree.
 */
#include "tools/antigravity/install.hpp"

#include <cstdlib>
#include <system_error>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "platform/xdg.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/wrapper.hpp"

namespace tallowby::tools::antigravity {

namespace stdfs = std::filesystem;

namespace {

using core::ascii_lower;
using core::trim_white_space;

constexpr std::string_view kDesktopExe = "antigravity";

// Follows links, so a link to a program counts. One execute bit of the three is enough, whether or
// not it applies to the current user; a missing file or a failed lookup gives false.
bool is_executable_file(const Path& p) {
  std::error_code ec;
  auto st = stdfs::status(p, ec);
  if (ec || !stdfs::is_regular_file(st)) {
    return false;
  }
  using stdfs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

// Drops empty members, so "/a::/b:" gives /a and /b. A shell reads an empty PATH member as the
// current folder; here it adds nothing to the search.
std::vector<Path> split_dirs(std::string_view list) {
  std::vector<Path> out;
  while (true) {
    auto colon = list.find(':');
    std::string_view part = list.substr(0, colon);
    if (!part.empty()) {
      out.emplace_back(part);
    }
    if (colon == std::string_view::npos) {
      break;
    }
    list.remove_prefix(colon + 1);
  }
  return out;
}

// Trims outside the quotes and again inside them. A value with a quote at one end only keeps it.
std::string unquote(std::string_view s) {
  s = trim_white_space(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    s = trim_white_space(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

}  // namespace

std::vector<Path> agy_cli_search_dirs(std::string_view path_env, const Path& home,
                                      const Path& data_home) {
  // The order is the priority, because find_agy_in stops at its first hit: a program on PATH wins
  // over one in the fixed folders.
  std::vector<Path> dirs = split_dirs(path_env);
  dirs.push_back(home / ".local" / "bin");
  dirs.push_back(data_home / "agy" / "bin");
  dirs.push_back(home / ".gemini" / "bin");
  return dirs;
}

std::optional<Path> find_agy_in(const std::vector<Path>& dirs) {
  for (const Path& dir : dirs) {
    Path candidate = dir / "agy";
    // A wrapper is passed over rather than ending the search, so a real program in a later folder
    // is still found.
    if (is_executable_file(candidate) && !file_head_contains(candidate, kWrapperMarker)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<Path> find_agy_install(const Path& home) {
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, and a string_view cannot be built from null; the empty
  // text leaves just the fixed folders.
  return find_agy_in(agy_cli_search_dirs(path != nullptr ? path : "", home, platform::data_home()));
}

awaitable<Result<std::optional<Path>>> redetect_agy_install(runtime::Runtime& rt) {
  // The home folder is read inside the job, so the answer reflects the moment the worker runs, not
  // the moment of the call.
  auto find = runtime::erased_job([] { return find_agy_install(core::get_home_dir()); });
  co_return co_await runtime::blocking(rt, std::move(find));
}

AgyDesktopSearch default_desktop_search() {
  AgyDesktopSearch search;
  search.application_dirs = platform::desktop_application_dirs();
  if (platform::test_home_active()) {
    // With a test home active, the same layout is looked for under that home, so an install on the
    // machine itself cannot show up in the result.
    const Path home = core::get_home_dir();
    search.default_folders = {home / "opt" / "Antigravity", home / "usr" / "share" / "antigravity"};
  } else {
    search.default_folders = {"/opt/Antigravity", "/usr/share/antigravity"};
  }
  return search;
}

// Accepts the bare name, "desktop" after it, or a version after it. "Antigravity v1.2" leaves
// "v1.2", loses the "v" and passes on the digit 1; "Antigravity Tools" fails, so other programs
// whose names merely begin alike are left out.
bool agy_display_name_matches(std::string_view display_name) {
  std::string name = ascii_lower(trim_white_space(display_name));
  if (name == "antigravity") {
    return true;
  }
  if (!name.starts_with("antigravity ")) {
    return false;
  }
  std::string_view rest = trim_white_space(std::string_view(name).substr(12));
  if (rest.empty()) {
    return false;
  }
  if (rest == "desktop") {
    return true;
  }
  if (rest.front() == 'v') {
    rest.remove_prefix(1);
  }
  return !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
}

std::optional<std::string> normalize_agy_version(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.starts_with('v') || t.starts_with('V')) {
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 64 || !(t.front() >= '0' && t.front() <= '9')) {
    return std::nullopt;
  }
  // Steps by whole UTF-8 sequences, so a continuation byte in the middle of a character is not
  // tested as if it began one. A sequence length of 0 still advances one byte, which keeps the
  // loop finite.
  for (std::size_t i = 0; i < t.size();) {
    std::size_t len = core::utf8_sequence_len(t, i);
    unsigned char c0 = static_cast<unsigned char>(t[i]);
    if (c0 < 0x20 || c0 == 0x7f) {
      return std::nullopt;
    }
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c0 == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      return std::nullopt;
    }
    i += len == 0 ? 1 : len;
  }
  return std::string(t);
}

std::optional<std::string> agy_entry_version(const AgyDesktopEntry& entry) {
  if (!entry.name) {
    return std::nullopt;
  }
  std::string_view name = trim_white_space(*entry.name);
  // Lowercasing ASCII keeps byte positions, so offset 12, the length of "antigravity ", is valid
  // in the original text too. "Antigravity Desktop" gives no version, since "Desktop" does not
  // begin with a digit.
  if (ascii_lower(name).starts_with("antigravity ")) {
    return normalize_agy_version(name.substr(12));
  }
  return std::nullopt;
}

// Gives paths that may not exist, in order of preference: the icon, the install location, then the
// folder of the Exec program. find_agy_desktop tests them in this order.
std::vector<Path> agy_entry_candidates(const AgyDesktopEntry& entry) {
  std::vector<Path> out;
  if (entry.icon) {
    Path icon(unquote(*entry.icon));
    if (ascii_lower(icon.filename().string()) == kDesktopExe) {
      out.push_back(icon);
    }
  }
  if (entry.location) {
    std::string loc = unquote(*entry.location);
    if (!loc.empty()) {
      out.push_back(Path(loc) / kDesktopExe);
    }
  }
  if (entry.exec) {
    std::string_view exec = trim_white_space(*entry.exec);
    std::optional<std::string> first;
    if (exec.starts_with('"')) {
      auto close = exec.find('"', 1);
      if (close != std::string_view::npos) {
        first = std::string(exec.substr(1, close - 1));
      }
    } else {
      std::size_t end = 0;
      while (end < exec.size() && exec[end] != ' ' && exec[end] != '\t') {
        ++end;
      }
      first = std::string(exec.substr(0, end));
    }
    // Uses the folder of the Exec program, not the program itself: "/opt/x/start %U" gives
    // /opt/x/antigravity. A bare command name has no folder and adds nothing, as does an opening
    // quote that is never closed.
    if (first && Path(*first).has_parent_path() && !Path(*first).parent_path().empty()) {
      out.push_back(Path(*first).parent_path() / kDesktopExe);
    }
  }
  return out;
}

bool agy_desktop_candidate_accepted(const Path& exe) {
  std::error_code ec;
  if (!stdfs::is_regular_file(exe, ec)) {
    return false;
  }
  return !stdfs::exists(exe.parent_path() / "resources" / "app" / "product.json", ec);
}

std::optional<AgyDesktopInstall> find_agy_desktop(const AgyDesktopSearch& search) {
  std::optional<std::string> fallback_version;
  // Kept apart from the version because the first matching entry without candidates may have no
  // version either; later entries must not replace it even then.
  bool fallback_set = false;
  for (const auto& entry : platform::read_desktop_entries(search.application_dirs)) {
    if (!entry.name || !agy_display_name_matches(*entry.name)) {
      continue;
    }
    auto candidates = agy_entry_candidates(entry);
    if (candidates.empty() && !fallback_set) {
      fallback_version = agy_entry_version(entry);
      fallback_set = true;
    }
    for (const Path& c : candidates) {
      if (agy_desktop_candidate_accepted(c)) {
        return AgyDesktopInstall{c, agy_entry_version(entry)};
      }
    }
  }
  // Reached when no entry led to an accepted file. The version then comes from an entry that named
  // no path, or is absent.
  for (const Path& folder : search.default_folders) {
    Path exe = folder / kDesktopExe;
    if (agy_desktop_candidate_accepted(exe)) {
      return AgyDesktopInstall{exe, fallback_version};
    }
  }
  return std::nullopt;
}

std::optional<Path> agy_desktop_exe(const AgyDesktopSearch& search) {
  auto found = find_agy_desktop(search);
  std::error_code ec;
  if (found && stdfs::is_regular_file(found->exe, ec)) {
    return found->exe;
  }
  return std::nullopt;
}

bool uninstall_entry_present(const AgyDesktopSearch& search, std::string_view display_name) {
  return platform::desktop_app_installed(search.application_dirs, display_name);
}

bool agy_config_gateway_enabled(const Path& root) {
  return agy_admin_gateway_enabled(agy_config_json_path(root));
}

// current_path fails when the working folder has been deleted, and then the home folder is used.
// If that is no folder either, `cwd` keeps the value it had.
void command_cwd_or_home(AgyCommand& command, const Path& home) {
  std::error_code ec;
  Path cwd = stdfs::current_path(ec);
  if (!ec && stdfs::is_directory(cwd, ec)) {
    command.cwd = cwd;
  } else if (stdfs::is_directory(home, ec)) {
    command.cwd = home;
  }
}

// Resolves a relative program against this process's current folder, not against `command.cwd` and
// without a PATH search. If that fails the program stays as given.
void harden_agy_command(AgyCommand& command) {
  if (!command.program.is_absolute()) {
    std::error_code ec;
    Path absolute = stdfs::absolute(command.program, ec);
    if (!ec) {
      command.program = absolute;
    }
  }
}

}  // namespace tallowby::tools::antigravity
