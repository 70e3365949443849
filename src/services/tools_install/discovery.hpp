#pragma once
// Every installed copy of a tool: the search folders (the vendors' folders, the Node version
// managers, the package managers, then the effective PATH), the copy a bare command name runs
// (our own PATH search), the installer label of each copy, one usable executable for callers
// that need one, the default installation, and the `--version` probe of each copy. Nothing is
// cached: every call reads the folders afresh. Blocking; callers run it on a blocking worker.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/tool_records.hpp"
#include "platform/spawn.hpp"

namespace tallowby::services::tools_install {

// What discovery and the probes read of the machine; `real_tool_host()` reads the real one,
// tests fill it with a temp home and fakes.
struct ToolHost {
  std::filesystem::path home;
  // The program's own environment.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The effective PATH, computed afresh on each call.
  std::function<std::string()> effective_path;
  // The Qoder CLI's configuration folder of an edition.
  std::function<std::filesystem::path(bool cn_edition)> qoder_config_dir;
  // The `claude` program Claude Desktop carries in its data folders, asked only when no copy of
  // Claude Code is installed; unset: none.
  std::function<std::optional<std::filesystem::path>()> claude_desktop_cli;
  platform::CapturedRunner run = platform::run_captured;
};
ToolHost real_tool_host();

struct DiscoveredInstallation {
  std::filesystem::path path;
  std::filesystem::path real_path;
  std::string source;
  bool is_path_default = false;
};

struct Discovery {
  std::vector<DiscoveredInstallation> installs;       // the PATH default first
  std::optional<std::filesystem::path> path_default;  // canonical
};

// One probed copy: the record the interface sees and the real path kept beside it.
struct InstallRecord {
  models::ToolInstallation view;
  std::filesystem::path real_path;
};

struct VersionFound {
  std::string text;
};
struct VersionBroken {
  std::string message;
};
struct VersionMissing {
  std::string message;
};
using VersionProbeOutcome = std::variant<VersionFound, VersionBroken, VersionMissing>;

inline constexpr std::string_view kNotInstalled = "not installed or not executable";

std::vector<std::filesystem::path> tool_search_dirs(const ToolHost& host, std::string_view tool);
// The candidate of `dir`: the bare executable name, through `accept_tool_candidate`.
std::vector<std::filesystem::path> tool_candidates_in_dir(std::string_view tool,
                                                          const std::filesystem::path& dir);
// The OpenCode desktop application's CLI in place of the application; nothing for a Copilot
// shim, a Python environment's `pi`, or the OpenCode application without its CLI.
std::optional<std::filesystem::path> accept_tool_candidate(std::string_view tool,
                                                           const std::filesystem::path& candidate);
// The executable regular files named `name` in the ":"-separated `path_list`, in order.
std::vector<std::filesystem::path> path_hits(std::string_view name, std::string_view path_list);
// The sibling of a ".cmd" or ".exe" path with the other of the two extensions, when PATHEXT
// ranks that one first and the file exists.
std::optional<std::filesystem::path> preferred_sibling_path(const std::filesystem::path& path,
                                                            const std::optional<std::string>& pathext);
// The first usable path of a PATH search's output, one path a line (a carriage return before
// the line feed and white space around a path are dropped, blank lines skipped): the preferred
// sibling when `accept_tool_candidate` keeps it, else the line's own path when it is kept.
// No folder is Windows' app-execution-alias folder here, so no line is passed over for that.
std::optional<std::filesystem::path> pick_where_result(std::string_view output,
                                                       const std::optional<std::string>& pathext,
                                                       std::string_view tool);
// The copy a bare command name runs under the effective PATH, and its canonical path.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> find_path_default(
    const ToolHost& host, std::string_view tool);

Discovery discover_tool_installations(const ToolHost& host, std::string_view tool);
std::vector<models::ToolInstallEntry> installation_entries(const ToolHost& host,
                                                           std::string_view tool);
std::vector<InstallRecord> probe_installation_versions(const ToolHost& host, std::string_view tool);
// The first candidate that is a file, a "shims" folder's only when nothing else is found.
std::optional<std::filesystem::path> first_usable_executable(const ToolHost& host,
                                                             std::string_view tool);
// The PATH default run with `--version` (bounded, like every probe).
VersionProbeOutcome probe_path_default_version(const ToolHost& host, std::string_view tool);
// The PATH default, else the candidates one by one until one reads as a version.
VersionProbeOutcome probe_installed_version(const ToolHost& host, std::string_view tool);

// The installed version text, none when the tool is broken or missing (the Codex model list
// reads the installed Codex version through it).
std::optional<std::string> installed_tool_version(const ToolHost& host, std::string_view tool);

std::string classify_tool_source(std::string_view tool, const std::filesystem::path& path,
                                 const std::filesystem::path& real_path);
std::string classify_source_path(const std::filesystem::path& path);

struct InstalledExecutable {
  std::filesystem::path path;
  std::string source;
};
// The Codex CLI of the Codex desktop app, for "codex" only.
std::optional<InstalledExecutable> codex_app_fallback(const ToolHost& host, std::string_view tool);
// The copy the user runs: the PATH default (as the candidate it is), else the one candidate
// found, else (Codex) the desktop app's CLI; "{} is not installed" or "{} is installed but its
// default installation is ambiguous".
std::expected<InstalledExecutable, std::string> resolve_default_installation(const ToolHost& host,
                                                                             std::string_view tool);

}  // namespace tallowby::services::tools_install
