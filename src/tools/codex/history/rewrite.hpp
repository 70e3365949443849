#pragma once
// Moving conversations between provider buckets: the rewrite of `session_meta` lines in rollout
// files and of `threads` rows in the state databases, each preceded by a copy into the run's
// backup folder. A rollout that a running Codex may still append to (open for writing, or
// modified within the quiet period) is left alone and counted as skipped, so the caller can
// leave its marker unrecorded and finish the file at a later start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::tools::codex::history {

class BackupDir;
using Path = std::filesystem::path;
using IdSet = std::set<std::string>;  // ascending, no duplicates

// Answers whether a `session_meta` payload (an object) moves to the new bucket.
using PayloadMatch = std::function<bool(const json::Value& payload)>;

// The text with every matching `session_meta` line's `model_provider` set to `bucket`
// (re-serialised compactly, key order kept); none when no line changed. Other lines keep
// their bytes.
std::optional<std::string> rewrite_session_meta_lines(std::string_view text,
                                                      const PayloadMatch& match,
                                                      std::string_view bucket);

struct RolloutPass {
  std::uint64_t rewritten = 0;
  std::uint64_t skipped = 0;  // left for a later run: still being written
  std::vector<Path> skipped_files;
};

struct FileSnapshot {
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
};
// Message error "Codex session file changed during migration: {}" when time or length moved.
Status ensure_rollout_unchanged(const Path& path, const FileSnapshot& snapshot);

// Every rollout of the Codex folder (sessions, then archived_sessions) through
// `rewrite_session_meta_lines`, copying each file before it is replaced.
Result<RolloutPass> rewrite_rollout_files(const Path& codex_dir, const PayloadMatch& match,
                                          std::string_view bucket, BackupDir& backup);
Result<RolloutPass> migrate_rollout_files(const Path& codex_dir, const IdSet& sources,
                                          std::string_view target, BackupDir& backup);

// `threads` rows of every usable state database whose `model_provider` is in `sources` become
// `target`; each changed database is copied first and updated in one deferred transaction.
Result<std::uint64_t> migrate_state_db_threads(const Path& codex_dir, const Path& home,
                                               const IdSet& sources, std::string_view target,
                                               BackupDir& backup);

// The statement chunks a list of ids is bound in (at most 500 each).
inline constexpr std::size_t kIdChunk = 500;
std::vector<std::vector<std::string>> chunk_ids(const IdSet& ids, std::size_t size = kIdChunk);
// "?, ?, ?" for `n` parameters.
std::string placeholders(std::size_t n);
// A Database error "{what}: {error}" for a step on a Codex state database.
AppError state_db_error(std::string_view what, const AppError& error);

// A usable, existing state database opened for rewriting (5 s busy time-out); none for a
// candidate to skip: missing, or without `threads.model_provider`.
Result<std::optional<database::Connection>> open_threads_db_for_rewrite(const Path& candidate);

// The first column of the first row of a counting query (0 without a row).
Result<std::int64_t> count_rows(database::Connection& conn, const std::string& sql,
                                const std::vector<database::SqlValue>& params);

}  // namespace tallowby::tools::codex::history
