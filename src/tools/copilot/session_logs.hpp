#pragma once
// The Copilot CLI's per-session event logs: "events.jsonl" in each session folder.

#include <filesystem>
#include <vector>

namespace tallowby::tools::copilot {

// For each folder, in order, its "events.jsonl" when that exists.
std::vector<std::filesystem::path> copilot_session_logs(
    const std::vector<std::filesystem::path>& session_dirs);

}  // namespace tallowby::tools::copilot
