#pragma once
// The DeepSeek harness importer: the session logs two folder levels below "<dsh home>/sessions",
// plain JSON lines or a series of zstd frames, each read from its byte cursor; every assistant
// message and context compaction with tokens becomes one request-log row, once (receipts), in
// one transaction per log. The start times of steps still waiting for their answer travel in
// the cursor's parser state. A run reads at most 64 MiB of new log data per log (the rest waits
// for the next run) and no frame may inflate past 256 MiB.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

inline constexpr std::uint64_t kDshReadBudgetBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kDshMaxFrameOutputBytes = 256ull * 1024 * 1024;

// The start time (Unix ms) of every step (turn, step) whose answer has not been seen yet.
struct DshParserState {
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> open_steps;
};
// Compact JSON: [[[turn, step], start], ...]; "[]" when empty.
std::string dsh_parser_state_json(const DshParserState& state);
// Error: the reader's message.
std::expected<DshParserState, std::string> parse_dsh_parser_state(std::string_view text);

// The limits of one run (tests make them small).
struct DshLimits {
  std::uint64_t read_budget = kDshReadBudgetBytes;
  std::uint64_t max_frame_output = kDshMaxFrameOutputBytes;
};

// The table's "DeepSeek Harness" entry. Never fails.
Result<SessionSyncResult> sync_dsh_session_usage(const database::Database& db,
                                                 const CursorSnapshot& snapshot);
// The same over a given sessions root.
SessionSyncResult import_dsh_sessions(const database::Database& db, const CursorSnapshot& snapshot,
                                      const std::filesystem::path& sessions_root,
                                      const DshLimits& limits = {});

// The length of the complete zstd frame at `offset` of a file of `size` bytes (header, blocks
// and checksum all present), or none.
std::optional<std::uint64_t> dsh_complete_frame_size(core::fs::ReadFile& file,
                                                     std::uint64_t offset, std::uint64_t size);

}  // namespace tallowby::services::usage::session_import
