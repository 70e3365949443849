#pragma once
// The Claude Code importer: finds the conversation logs under "<claude config dir>/projects"
// (sub-agent and workflow logs included), reads each from its byte cursor, keeps one usage
// record per model response (a response is logged as one line per content block), works out
// its latency and time to first token from the surrounding lines, and writes or completes one
// request-log row per response, in one transaction per file with the file's cursor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"
#include "core/file_pipeline.hpp"

namespace tallowby::database {
class Connection;
class Database;
}  // namespace tallowby::database

namespace tallowby::services::usage::session_import {

using core::FilePipelineOptions;
using core::run_file_pipeline;

// The table's "Claude" entry: the logs of Claude Code's own configuration folder. Never fails.
Result<SessionSyncResult> sync_claude_session_usage(const database::Database& db,
                                                    const CursorSnapshot& snapshot);
// The same over a given "projects" folder.
// Files are read on a pool of workers and written in list order, several files to a
// transaction (`options`: tests and the benchmark; the defaults otherwise).
SessionSyncResult sync_claude_projects(const database::Database& db, const CursorSnapshot& snapshot,
                                       const std::filesystem::path& projects_root,
                                       const FilePipelineOptions& options = {});

// The session logs under "projects", in the order the folders list them: "*.jsonl" in each
// project, and in a session folder's "subagents" and in every folder of its
// "subagents/workflows".
std::vector<std::filesystem::path> claude_session_files(const std::filesystem::path& projects_root);
// Appends every entry of `dir` whose extension is "jsonl"; an unreadable folder adds nothing.
void collect_jsonl_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// What a stored row says, for a response seen again.
struct ImportedRowState {
  std::string data_source;
  std::uint32_t output_tokens = 0;
  std::int64_t latency_ms = 0;
  std::optional<std::int64_t> first_token_ms;
};
Result<std::optional<ImportedRowState>> find_imported_row(database::Connection& conn,
                                                          std::string_view request_id);

}  // namespace tallowby::services::usage::session_import
