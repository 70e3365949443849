/*
 * Works out which folder holds the sessions, then lists the files in it. The environment variable,
 * the settings or the agent folder lead to one of three outcomes: available, tied to a project, or
 * unavailable with a message. An available outcome carries a root and a layout flag, and the
 * collecting functions use that flag to choose how deep to look, so the two must stay together.
 * The usage import then adds sub-agent files from the folder beside each session. No state is kept
 * between calls.
 */
#include "tools/pi/session_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/dir_scan.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "tools/pi/pi_config.hpp"

namespace tallowby::tools::pi {

namespace fs = std::filesystem;
using Path = fs::path;

namespace {

// A tilde is expanded only when it stands alone or before a separator. "~bob/x" is returned
// unchanged and therefore counts as a relative path in the caller.
Path expand_home(std::string_view text, const Path& home) {
  if (text == "~") {
    return home;
  }
  // Tilde and separator are both cut off, because joining `home` with a path that starts with "/"
  // would discard `home`. "~/pi/s" becomes "pi/s" below `home`.
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    return home / Path(std::string(text.substr(2)));
  }
  return Path(std::string(text));
}

using core::mark_scan_incomplete;
using core::read_dir_for_scan;

// A file of a session folder when its extension is exactly "jsonl" (and, with the size check, it
// is at most 128 MiB).
void collect_session_file(const fs::directory_entry& entry, std::vector<Path>& out, bool size_check,
                          bool& incomplete) {
  // The comparison is case-sensitive and sees only the last suffix: "a.jsonl" passes, "a.JSONL"
  // and "a.jsonl.bak" do not.
  if (entry.path().extension() != ".jsonl") {
    return;
  }
  if (size_check) {
    std::error_code ec;
    const auto size = entry.file_size(ec);
    if (ec) {
      mark_scan_incomplete(incomplete, fmt::format("Failed to read metadata of {}: {}",
                                                   entry.path().string(), os_error_text(ec)));
      return;
    }
    if (size > kMaxPiSessionFileBytes) {
      return;
    }
  }
  out.push_back(entry.path());
}

// The entry's own type (links not followed); nothing, with the flag set, when it cannot be read.
std::optional<fs::file_type> entry_type(const fs::directory_entry& entry, bool& incomplete) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec) {
    mark_scan_incomplete(incomplete, fmt::format("Failed to read file type of {}: {}",
                                                 entry.path().string(), os_error_text(ec)));
    return std::nullopt;
  }
  return status.type();
}

// Expects a type from `entry_type`. A type read through the link would be that of the target, and
// the symlink test could then not match.
bool is_plain_entry(fs::file_type type) {
  return type != fs::file_type::directory && type != fs::file_type::symlink;
}

// Session files of an artifact folder and its subfolders, links ignored; unreadable folders add
// nothing.
void collect_session_files_recursive(const Path& dir, std::vector<Path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A session without an artifact folder ends here too, which is no failure; whatever `out`
  // already holds stays.
  if (ec) {
    return;
  }
  bool ignored = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return;
    }
    const auto type = entry_type(*it, ignored);
    if (!type) {
      continue;
    }
    // Descending only into real folders keeps a link that points back up the tree from causing
    // endless recursion.
    if (*type == fs::file_type::directory) {
      if (it->path().filename() != "subagent-artifacts") {
        collect_session_files_recursive(it->path(), out);
      }
    } else if (*type != fs::file_type::symlink) {
      collect_session_file(*it, out, false, ignored);
    }
  }
}

}  // namespace

std::optional<std::string> pi_session_dir_variable() {
  const char* v = std::getenv("PI_CODING_AGENT_SESSION_DIR");
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::string(v);
}

std::error_code try_list_dir(const Path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  return ec;
}

PiSessionDiscovery validate_configured_pi_session_dir(std::string_view configured, const Path& home,
                                                      std::string_view source_label, ListDir list) {
  const Path path = expand_home(configured, home);
  // This has to come before the file system calls, which would resolve a relative path against the
  // program's current directory instead of a project's.
  if (!path.is_absolute()) {
    return PiSessionRequiresProjectContext{std::string(configured)};
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) {
    return PiSessionUnavailable{
        fmt::format("Configured Pi session directory from {} is unavailable ({}): {}", source_label,
                    path.string(), os_error_text(ec))};
  }
  if (!fs::is_directory(status)) {
    return PiSessionUnavailable{
        fmt::format("Configured Pi session directory from {} is not a directory: {}", source_label,
                    path.string())};
  }
  // A folder can exist and still refuse to be listed, so it is opened once here. A zero error code
  // converts to false and falls through to the available outcome.
  if (const std::error_code listed = list(path)) {
    return PiSessionUnavailable{
        fmt::format("Configured Pi session directory from {} is not readable ({}): {}",
                    source_label, path.string(), os_error_text(listed))};
  }
  return PiSessionAvailable{path, false};
}

PiSessionDiscovery pi_session_dir_source() {
  const Path home = core::fs::get_home_dir();
  // The first source with a value decides alone: a variable that names a bad folder yields that
  // failure, and the settings are not tried.
  if (auto env = pi_session_dir_variable()) {
    return validate_configured_pi_session_dir(*env, home, "environment");
  }
  auto settings = pi_settings();
  if (!settings) {
    return PiSessionUnavailable{settings.error().display()};
  }
  if (settings->session_dir && !settings->session_dir->empty()) {
    return validate_configured_pi_session_dir(*settings->session_dir, home, "settings");
  }
  auto agent = pi_agent_dir();
  if (!agent) {
    return PiSessionUnavailable{agent.error().display()};
  }
  // The default folder is handed out without the checks a configured one gets, so it may not exist
  // yet.
  return PiSessionAvailable{*agent / "sessions", true};
}

void collect_pi_session_files(const Path& root, bool default_layout, bool size_check,
                              std::vector<Path>& out, bool& incomplete) {
  for (const auto& entry : read_dir_for_scan(root, incomplete)) {
    const auto type = entry_type(entry, incomplete);
    if (!type) {
      continue;
    }
    if (!default_layout) {
      if (is_plain_entry(*type)) {
        collect_session_file(entry, out, size_check, incomplete);
      }
      continue;
    }
    if (*type != fs::file_type::directory) {
      continue;
    }
    // Looks exactly one level down: <root>/p/a.jsonl is collected, while <root>/a.jsonl and
    // <root>/p/q/a.jsonl are not.
    for (const auto& inner : read_dir_for_scan(entry.path(), incomplete)) {
      const auto inner_type = entry_type(inner, incomplete);
      if (inner_type && is_plain_entry(*inner_type)) {
        collect_session_file(inner, out, size_check, incomplete);
      }
    }
  }
}

Result<std::vector<Path>> discovered_session_files(const PiSessionDiscovery& discovery,
                                                   std::string_view display_name) {
  if (const auto* u = std::get_if<PiSessionUnavailable>(&discovery)) {
    return fail(AppError::message(u->reason));
  }
  if (const auto* r = std::get_if<PiSessionRequiresProjectContext>(&discovery)) {
    return fail(AppError::message(
        fmt::format("{} sessionDir '{}' requires a project cwd and cannot be globally enumerated",
                    display_name, r->configured_path)));
  }
  const auto& available = std::get<PiSessionAvailable>(discovery);
  std::vector<Path> files;
  bool ignored = false;
  collect_pi_session_files(available.root, available.default_layout, false, files, ignored);
  // The count is taken before the loop because the loop appends to the same vector; sub-agent
  // files must not be treated as sessions in turn.
  const std::size_t sessions = files.size();
  for (std::size_t i = 0; i < sessions; ++i) {
    // The folder is built from a copy of the element, since appending may reallocate `files` and
    // invalidate references into it. "p/a.jsonl" leads to the folder "p/a".
    collect_session_files_recursive(Path(files[i]).replace_extension(), files);
  }
  // Directory iteration has no specified order, so sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::vector<Path>> discover_pi_session_files() {
  return discovered_session_files(pi_session_dir_source(), "Pi");
}

}  // namespace tallowby::tools::pi
