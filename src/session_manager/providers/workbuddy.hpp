#pragma once
// WorkBuddy sessions: projects/<project>/*.jsonl under WorkBuddy's folder, titled by its
// "ai-title" entries; the files of a session's sub-agents are no sessions. WorkBuddy's sessions
// are not deleted from here.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

// The "*.jsonl" files one level below `projects_dir`, in directory order.
std::vector<std::filesystem::path> project_session_files(const std::filesystem::path& projects_dir);

std::vector<SessionMeta> scan_workbuddy_sessions(const std::filesystem::path& projects_dir);
std::optional<SessionMeta> parse_workbuddy_session_meta(const std::filesystem::path& path);
Result<std::vector<SessionMessage>> load_workbuddy_messages(const std::filesystem::path& path);

}  // namespace tallowby::session_manager::providers
