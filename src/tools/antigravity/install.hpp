#pragma once
// Finding Antigravity's two programs on Linux: the command-line agent `agy` on PATH and in its
// usual folders (skipping the old shell wrapper), and the desktop application `antigravity`
// through the XDG desktop entries that stand in for installer records. Nothing here writes or
// fails: what cannot be found is absent.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "platform/desktop_entry.hpp"

namespace tallowby::tools::antigravity {

using Path = std::filesystem::path;

// Folders searched for `agy`: PATH (split on ":"), ~/.local/bin, $XDG_DATA_HOME/agy/bin,
// ~/.gemini/bin.
std::vector<Path> agy_cli_search_dirs(std::string_view path_env, const Path& home,
                                      const Path& data_home);
std::optional<Path> find_agy_in(const std::vector<Path>& dirs);
std::optional<Path> find_agy_install(const Path& home);
// Looks `agy` up again, under the home folder and PATH as they are now, on a blocking worker of
// `rt`; callers that look after an install or a sign-in use it instead of an earlier answer. Only
// a fault of the worker is an error.
awaitable<Result<std::optional<Path>>> redetect_agy_install(runtime::Runtime& rt);

// One desktop entry read as an installer record.
using AgyDesktopEntry = platform::DesktopEntry;

struct AgyDesktopInstall {
  Path exe;
  std::optional<std::string> version;
  friend bool operator==(const AgyDesktopInstall&, const AgyDesktopInstall&) = default;
};

// Where entries and the default installs are looked for.
struct AgyDesktopSearch {
  std::vector<Path> application_dirs;  // $XDG_DATA_HOME/applications, $XDG_DATA_DIRS/applications
  std::vector<Path> default_folders;   // /opt/Antigravity, /usr/share/antigravity
};
AgyDesktopSearch default_desktop_search();

bool agy_display_name_matches(std::string_view display_name);
// 1 to 64 bytes, no control characters, beginning with a digit, after one leading "v"/"V".
std::optional<std::string> normalize_agy_version(std::string_view text);
std::optional<std::string> agy_entry_version(const AgyDesktopEntry& entry);
std::vector<Path> agy_entry_candidates(const AgyDesktopEntry& entry);
// An existing regular file whose folder has no `resources/app/product.json`.
bool agy_desktop_candidate_accepted(const Path& exe);
std::optional<AgyDesktopInstall> find_agy_desktop(const AgyDesktopSearch& search);
std::optional<Path> agy_desktop_exe(const AgyDesktopSearch& search);
bool uninstall_entry_present(const AgyDesktopSearch& search, std::string_view display_name);

// Whether Antigravity's `config/config.json` under `root` turns its gateway on.
bool agy_config_gateway_enabled(const Path& root);

// A child-process command: an absolute program path and an argv vector, never a shell line.
struct AgyCommand {
  Path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the inherited environment
  std::vector<std::string> env_remove;     // taken out of the inherited environment
  std::optional<Path> cwd;
};
void command_cwd_or_home(AgyCommand& command, const Path& home);
// Starts the agent by absolute path; the environment stays as it is.
void harden_agy_command(AgyCommand& command);

}  // namespace tallowby::tools::antigravity
