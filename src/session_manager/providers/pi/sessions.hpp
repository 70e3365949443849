#pragma once
// Listing, loading and deleting Pi and Oh My Pi sessions on a profile: the file list of the
// profile's root, one `SessionMeta` per valid file, the two-pass load of the shown branch, the
// source check against the root's layout, and the deletion with its re-checks (for Oh My Pi
// also the session's artifact folder and backups). The resume lines are built here too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"
#include "session_manager/providers/pi_profiles.hpp"

namespace tallowby::session_manager::providers {

// "env -u NAME… OMP_PROFILE='…' PI_PROFILE='…' PI_CODING_AGENT_DIR='…' NAME='…'… omp --resume
// '<path>'": the environment the sessions were found in, unset variables unset again.
Result<std::string> omp_resume_command(std::string_view source_path);
Result<std::string> pi_family_resume_command(const PiSessionProfile& profile,
                                             std::string_view source_path);

std::vector<SessionMeta> scan_pi_family_sessions(const PiSessionProfile& profile,
                                                 bool& incomplete);
std::optional<SessionMeta> pi_session_meta(const PiSessionProfile& profile,
                                           const std::filesystem::path& file, bool& incomplete);
Result<std::vector<SessionMessage>> load_pi_family_messages(const PiSessionProfile& profile,
                                                            const std::string& source);
// (canonical root, canonical source) of a session file at the layout's depth below the root.
Result<std::pair<std::filesystem::path, std::filesystem::path>> validate_pi_session_source(
    const PiSessionProfile& profile, const std::filesystem::path& root,
    const std::filesystem::path& source, bool default_layout);

Result<bool> delete_pi_family_session(const PiSessionProfile& profile,
                                      const std::filesystem::path& root,
                                      const std::filesystem::path& source,
                                      const std::string& session_id);
Result<bool> delete_omp_session(const std::filesystem::path& root,
                                const std::filesystem::path& source, const std::string& session_id);

}  // namespace tallowby::session_manager::providers
