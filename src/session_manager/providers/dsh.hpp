#pragma once
// DeepSeek harness session logs: JSON Lines of surface events, plain (".jsonl") or
// zstd-compressed (".jsonl.zstd"), numbered "session.N" inside a session directory. The parser
// is strict (one malformed complete line rejects the log), ignores an unfinished last line and
// shows a message logged twice under one id once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

Result<std::vector<SessionMessage>> parse_dsh_session(std::string_view content);
// (N, path) for "session.N.jsonl" and "session.N.jsonl.zstd".
std::optional<std::pair<std::uint64_t, std::filesystem::path>> is_dsh_session_file(
    const std::filesystem::path& path);
// The whole log, decompressed when it ends in ".jsonl.zstd"; at most 32 MiB.
Result<std::string> read_dsh_session_text(const std::filesystem::path& path);

}  // namespace tallowby::session_manager::providers
