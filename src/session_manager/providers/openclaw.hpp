#pragma once
// OpenClaw sessions: agents/<agent>/sessions/*.jsonl under the OpenClaw folder, named in each
// agent's sessions.json. Transcripts use the Pi entry format as one linear log; deletion
// removes the session's entries from the index (keeping what OpenClaw wrote meanwhile) before
// the transcript.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

std::vector<SessionMeta> scan_openclaw_sessions(const std::filesystem::path& openclaw_dir,
                                                bool& incomplete);
// `display_names`: session id → the index's display name; none when the index is not read.
std::optional<SessionMeta> read_openclaw_session_meta(
    const std::filesystem::path& path, const std::map<std::string, std::string>* display_names,
    bool& incomplete);
Result<std::vector<SessionMessage>> load_openclaw_messages(const std::filesystem::path& path);

// Runs between computing the new index and checking the file once more before replacing it
// (tests change the index there); empty: nothing.
using OpenClawIndexHook = std::function<void()>;
// Removes the session's entries (by id or transcript path) from sessions.json; when the file
// changed since it was read, the removal is redone on the new content.
Status remove_openclaw_index_entries(const std::filesystem::path& index,
                                     const std::string& session_id,
                                     const std::string& transcript_path,
                                     const OpenClawIndexHook& before_replace = {});
Result<bool> delete_openclaw_session(const std::filesystem::path& path,
                                     const std::string& session_id,
                                     const OpenClawIndexHook& before_replace = {});

}  // namespace tallowby::session_manager::providers
