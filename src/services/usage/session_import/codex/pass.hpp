#pragma once
// The Codex importer: finds the rollout files of every thread under the Codex home, reads the
// token usage of each model request (parser.hpp), leaves out what a forked or spawned thread
// copied from its parent (parents.hpp), and records each request once as a
// "codex_session" row of proxy_request_logs. Unchanged files are not opened; files whose
// parent is not readable yet are put aside for a later run. Also the Codex rebuild: a backup,
// the removal of every Codex session row and cursor, and a full import.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"
#include "core/file_pipeline.hpp"

namespace tallowby::database {
class Connection;
class Database;
}  // namespace tallowby::database

namespace tallowby::services::usage::session_import::codex {

using core::FilePipelineOptions;
using core::run_file_pipeline;

struct CodexRolloutScan;

inline constexpr std::string_view kCodexLogTarget = "tallowby_lib::services::session_usage_codex";

// The table's "Codex" entry: the Codex home from the settings (else ~/.codex).
Result<SessionSyncResult> import_codex_session_usage(const database::Database& db,
                                                     const CursorSnapshot& snapshot);
// The same pass over a given Codex home. Per-file failures go into the result.
// Files are read on a pool of workers and written in list order (`options`, tests and the
// benchmark; the defaults otherwise).
SessionSyncResult import_codex_rollouts(const database::Database& db,
                                        const CursorSnapshot& snapshot,
                                        const std::filesystem::path& codex_home,
                                        const FilePipelineOptions& options = {});
// Loads the cursors and runs the pass.
Result<SessionSyncResult> sync_codex_session_usage(const database::Database& db,
                                                   const std::filesystem::path& codex_home);

// The Codex home the importer reads.
std::filesystem::path codex_session_home();

// Removes every Codex session row, the Codex roll-ups and the cursors of Codex rollout files, in
// one savepoint, then forgets what the in-process cache knew about the files. Errors
// "开启 Codex 重建事务失败: {}", "提交 Codex 重建事务失败: {}" and those of the deletions.
Status reset_codex_session_usage(const database::Database& db,
                                 const std::filesystem::path& codex_home);
// The three deletions on a held connection, no transaction of their own.
Status clear_codex_usage_rows(database::Connection& conn, const std::filesystem::path& codex_home);
// `clear_codex_usage_rows` then the cache cleared: the database hook of the schema step that
// rebuilds Codex usage.
Status reset_codex_usage_on_connection(database::Connection& conn);

// A backup of the database (under the file-operation and database locks), the reset, a full
// import and the usage-log-recorded hook. The caller holds the session-usage lock.
Result<SessionSyncResult> rebuild_codex_session_usage(const database::Database& db,
                                                      const std::filesystem::path& codex_home);

// The file's cursor: lines read and end offset, in its own transaction or the caller's.
Status save_codex_cursor(const database::Database& db, std::string_view path,
                         std::int64_t modified_ns, const CodexRolloutScan& scan);
Status write_codex_cursor(database::Connection& conn, std::string_view path,
                          std::int64_t modified_ns, const CodexRolloutScan& scan);

}  // namespace tallowby::services::usage::session_import::codex
