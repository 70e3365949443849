#pragma once
// Kimi Code sessions: sessions/<group>/<id>/ under the Kimi Code home, each with a state file
// and the main agent's event log (agents/main/wire.jsonl, the session's source). The reader
// keeps the branch active at the end of the log and both generations of its message records;
// deletion removes the session folder and records it in Kimi Code's index and dirty markers.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

// Not empty, ASCII letters, digits, "_" and "-" only.
bool is_safe_kimi_session_id(std::string_view id);
std::vector<SessionMeta> scan_kimi_sessions(const std::filesystem::path& kimi_home);
std::vector<std::filesystem::path> kimi_session_roots(const std::filesystem::path& kimi_home);
Result<bool> delete_kimi_session(const std::filesystem::path& root,
                                 const std::filesystem::path& source,
                                 const std::string& session_id);

Result<std::vector<SessionMessage>> load_kimi_messages(const std::filesystem::path& wire);

}  // namespace tallowby::session_manager::providers
