#pragma once
// Pi and Oh My Pi keep their sessions in the same JSONL format, one file per session inside a
// session root. One body of code reads both, driven by a profile per tool: its provider id and
// display name, how it finds its session root (discovery), and its session-directory lookup.
// Discovery reads the environment and the tool's settings on every call, so a changed variable
// or setting takes effect at the next listing, load or deletion.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::session_manager::providers {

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

// {"status":"available"}, {"status":"requires_project_context","configuredPath":...} or
// {"status":"unavailable","reason":...}; the root itself is not reported.
json::Value pi_session_discovery_status(const PiSessionDiscovery& discovery);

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
// Oh My Pi: PI_CODING_AGENT_SESSION_DIR taken as it is, else <config dir>/sessions.
PiSessionDiscovery omp_session_dir_source();

// A profile's session-directory lookup: the directory, nothing when the configured directory is
// relative (per project), or an error text.
using PiSessionDirLookup = Result<std::optional<std::filesystem::path>> (*)();

struct PiSessionProfile {
  std::string_view provider_id;   // "pi", "omp"
  std::string_view display_name;  // "Pi", "Oh My Pi"
  PiSessionDiscovery (*root_resolver)();
  bool accepts_title_entries = false;
  bool normalizes_model_changes = false;
  PiSessionDirLookup session_dir = nullptr;
};

const PiSessionProfile& pi_session_profile();
const PiSessionProfile& omp_session_profile();
// The profile of a session provider id; nullptr for any other id.
const PiSessionProfile* find_pi_session_profile(std::string_view provider_id);

// The profile's session directory from its discovery: the root, nothing for a per-project
// folder, or the reason it is unavailable.
Result<std::optional<std::filesystem::path>> pi_profile_session_dir(
    const PiSessionProfile& profile);
// The profile's lookup: the directory, or "Relative {} session directory cannot be globally
// resolved", or the lookup's own error text.
Result<std::filesystem::path> resolve_pi_session_dir(const PiSessionProfile& profile);

struct PiSessionRoot {
  std::filesystem::path root;
  bool default_layout = false;
};
// The root to load and delete from; the errors are those of `resolve_pi_session_dir`.
Result<PiSessionRoot> pi_active_session_root(const PiSessionProfile& profile);
// The root when discovery finds one, else nothing: the folders a session source must lie in.
std::vector<std::filesystem::path> pi_profile_session_roots(const PiSessionProfile& profile);

// Every session file of the profile for the usage import, sub-agent files in the sessions'
// artifact folders included ("subagent-artifacts" folders are not searched), sorted component
// by component. A per-project folder fails with "{} sessionDir '{}' requires a project cwd and
// cannot be globally enumerated".
Result<std::vector<std::filesystem::path>> pi_profile_session_files(
    const PiSessionProfile& profile);

// Session files of a root: <root>/<project>/<name>.jsonl in the default layout, <root>/<name>.jsonl
// in a configured folder. With `size_check` files above 128 MiB are left out (without a mark).
void collect_pi_session_files(const std::filesystem::path& root, bool default_layout,
                              bool size_check, std::vector<std::filesystem::path>& out,
                              bool& incomplete);

}  // namespace tallowby::session_manager::providers
