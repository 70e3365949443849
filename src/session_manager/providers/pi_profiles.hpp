#pragma once
// Pi and Oh My Pi keep their sessions in the same JSONL format, one file per session inside a
// session root. One body of code reads both, driven by a profile per tool: its provider id and
// display name, how it finds its session root (discovery, in tools/pi and tools/omp), and its
// session-directory lookup.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/omp/session_discovery.hpp"
#include "tools/pi/session_discovery.hpp"

namespace tallowby::session_manager::providers {

using tools::pi::PiSessionAvailable;
using tools::pi::PiSessionDiscovery;
using tools::pi::PiSessionRequiresProjectContext;
using tools::pi::PiSessionUnavailable;

// {"status":"available"}, {"status":"requires_project_context","configuredPath":...} or
// {"status":"unavailable","reason":...}; the root itself is not reported.
json::Value pi_session_discovery_status(const PiSessionDiscovery& discovery);

using tools::omp::omp_session_dir_source;
using tools::pi::collect_pi_session_files;
using tools::pi::ListDir;
using tools::pi::pi_session_dir_source;
using tools::pi::try_list_dir;
using tools::pi::validate_configured_pi_session_dir;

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

// Every session file of the profile for the usage import (`discovered_session_files` of
// tools/pi on the profile's discovery).
Result<std::vector<std::filesystem::path>> pi_profile_session_files(
    const PiSessionProfile& profile);

}  // namespace tallowby::session_manager::providers
