#pragma once
// Where Pi keeps its sessions (discovery) and the session files of a root, for the session
// browser and the usage import. Discovery reads the environment and Pi's settings on every
// call, so a changed variable or setting takes effect at the next listing, load or deletion.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tallowby::tools::pi {

// The root can be listed. In the tool's default layout the session files lie one level down
// (one folder per project); in a configured folder they lie directly in the root.
struct PiSessionAvailable {
  std::filesystem::path root;
  bool default_layout = false;
  friend bool operator==(const PiSessionAvailable&, const PiSessionAvailable&) = default;
};
// The configured folder is relative: it only exists per project, so it cannot be listed.
struct PiSessionRequiresProjectContext {
  std::string configured_path;  // as configured, not expanded
  friend bool operator==(const PiSessionRequiresProjectContext&,
                         const PiSessionRequiresProjectContext&) = default;
};
struct PiSessionUnavailable {
  std::string reason;  // a complete message
  friend bool operator==(const PiSessionUnavailable&, const PiSessionUnavailable&) = default;
};
using PiSessionDiscovery =
    std::variant<PiSessionAvailable, PiSessionRequiresProjectContext, PiSessionUnavailable>;

// PI_CODING_AGENT_SESSION_DIR's raw value when it is set and not empty (Pi and Oh My Pi).
std::optional<std::string> pi_session_dir_variable();

// Opens `dir` for listing: the system's error when it cannot be listed.
std::error_code try_list_dir(const std::filesystem::path& dir);
using ListDir = std::error_code (*)(const std::filesystem::path& dir);

// Checks a folder configured for Pi ("~", "~/..." and "~\..." expanded against `home`);
// `source_label` is "environment" or "settings". `list` opens the folder (tests pass one that
// refuses, where folder permissions do not hold).
PiSessionDiscovery validate_configured_pi_session_dir(std::string_view configured,
                                                      const std::filesystem::path& home,
                                                      std::string_view source_label,
                                                      ListDir list = try_list_dir);
// Pi: PI_CODING_AGENT_SESSION_DIR, else the settings' `sessionDir`, else <agent dir>/sessions.
PiSessionDiscovery pi_session_dir_source();

inline constexpr std::uintmax_t kMaxPiSessionFileBytes = 134217728;

// Session files of a root: <root>/<project>/<name>.jsonl in the default layout, <root>/<name>.jsonl
// in a configured folder. With `size_check` files above 128 MiB are left out (without a mark);
// entries that cannot be read set `incomplete`.
void collect_pi_session_files(const std::filesystem::path& root, bool default_layout,
                              bool size_check, std::vector<std::filesystem::path>& out,
                              bool& incomplete);
// Every session file a discovery finds for the usage import, sub-agent files in the sessions'
// artifact folders included ("subagent-artifacts" folders are not searched), sorted component
// by component. A per-project folder fails with "{} sessionDir '{}' requires a project cwd and
// cannot be globally enumerated" (`display_name` first).
Result<std::vector<std::filesystem::path>> discovered_session_files(
    const PiSessionDiscovery& discovery, std::string_view display_name);
// Pi's files for the usage import.
Result<std::vector<std::filesystem::path>> discover_pi_session_files();

}  // namespace tallowby::tools::pi
