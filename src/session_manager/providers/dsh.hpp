#pragma once
// DeepSeek harness session logs: JSON Lines of surface events, plain (".jsonl") or
// zstd-compressed (".jsonl.zstd"), numbered "session.v<N>" inside a session directory. The parser
// is strict (one malformed complete line rejects the log), ignores an unfinished last line and
// shows a message logged twice under one id once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cstddef>

#include "core/result.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

inline constexpr std::uint64_t kMaxDshSessionBytes = 134217728;
inline constexpr std::size_t kMaxDshEntries = 100000;

Result<std::vector<SessionMessage>> parse_dsh_session(std::string_view content);
// (N, path) for "session.v<N>.jsonl" and "session.v<N>.jsonl.zstd".
std::optional<std::pair<std::uint64_t, std::filesystem::path>> is_dsh_session_file(
    const std::filesystem::path& path);
// The frames of a ".zstd" log one after another, at most 128 MiB; a cut last frame is dropped.
Result<std::string> decode_dsh_zstd_frames(std::string_view bytes);
// The whole log, decompressed when its extension is ".zstd"; at most 128 MiB either way.
Result<std::string> read_dsh_session_text(const std::filesystem::path& path);

std::vector<std::filesystem::path> dsh_session_roots(const std::filesystem::path& dsh_home);
// sessions/<a>/<b>/: the highest version of each session directory (100,000 entries a level).
std::vector<SessionMeta> scan_dsh_sessions(const std::filesystem::path& dsh_home);
std::optional<SessionMeta> parse_dsh_session_meta(const std::filesystem::path& file);
Result<std::vector<SessionMessage>> load_dsh_messages(const std::filesystem::path& source);

}  // namespace tallowby::session_manager::providers
