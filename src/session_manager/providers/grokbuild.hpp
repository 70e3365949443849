#pragma once
// Grok Build sessions: one folder per session, anywhere below the tool's "sessions" and
// "archived_sessions", holding a `summary.json` (the listing) and a `chat_history.jsonl` (the
// transcript).

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

std::optional<SessionMeta> parse_grok_session_summary(const std::filesystem::path& summary,
                                                      bool& incomplete);
std::vector<SessionMeta> scan_grokbuild_sessions(const std::vector<std::filesystem::path>& roots,
                                                 bool& incomplete);
Status parse_grokbuild_session(const std::filesystem::path& chat_history,
                               std::vector<SessionMessage>& out);
Result<std::vector<SessionMessage>> load_grokbuild_messages(const std::string& summary_path);
// The text a failed removal of a session folder is reported with ("Failed to delete Grok Build
// session directory {path}: {system message}", the path with invalid bytes replaced); none
// when `outcome` holds no error.
std::optional<std::string> grok_session_dir_removal_error(const std::filesystem::path& dir,
                                                          std::error_code outcome);
// Removes the session's folder (named after the session, strictly inside `root`) after checking
// that the summary names the same session.
Result<bool> delete_grokbuild_session(const std::filesystem::path& source,
                                      const std::filesystem::path& root,
                                      const std::string& session_id);

}  // namespace tallowby::session_manager::providers
