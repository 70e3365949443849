#pragma once
// Claude Code's sessions in the session browser: the transcripts below `<claude dir>/projects`
// (sub-agent transcripts and journals excluded), each described from its head and tail through
// the per-file scan cache, and the deletion of one transcript with its sidecar folder after its
// own id was checked. The metadata parser also serves the Qoder CLI reader (same format).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers::claude {

// "<local-command-caveat>" anywhere, or local command output / task notification at the start.
bool is_local_command_noise(std::string_view text);
// Every ".jsonl" file below `dir`, at any depth.
void collect_claude_transcripts(const Path& dir, bool& incomplete, std::vector<Path>& out);
Result<std::optional<SessionMeta>> parse_claude_session_meta(const Path& path);

std::vector<SessionMeta> scan_claude_sessions(const Path& projects_dir, ScanCache& cache,
                                              bool& incomplete);
ScanCache& claude_scan_cache();

// The sidecar first (links inside removed, never followed), then the transcript.
Result<bool> delete_claude_session(const Path& source, const std::string& session_id);

}  // namespace tallowby::session_manager::providers::claude
