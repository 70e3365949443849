#pragma once
// One session-usage import run: the fixed table of the tools' importers, each run on a thread of
// its own against the cursor snapshot loaded once, their results merged in table order, the
// database handle's usage-log-recorded hook raised when rows were imported, and the time of the
// last run. Called on a blocking worker, under the application's session-usage lock, by the
// start-up import loop and the `sync_session_usage` command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "models/record.hpp"
#include "services/usage/session_import/cursors.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

inline constexpr std::string_view kLogTarget = "tallowby_lib::services::session_usage";

// The result of one importer, one file, or a whole run.
struct SessionSyncResult {
  std::vector<std::string> errors;  // in the order they arose
  std::uint32_t imported = 0;
  std::uint32_t skipped = 0;
  std::uint32_t files_scanned = 0;
  std::uint32_t suspected_duplicates = 0;
  std::uint32_t deferred_files = 0;

  // Adds the counters (saturating at 2^32 - 1) and appends the other's errors.
  void merge(const SessionSyncResult& other);
  friend bool operator==(const SessionSyncResult&, const SessionSyncResult&) = default;
};
const models::RecordDesc<SessionSyncResult>& record_desc(models::Tag<SessionSyncResult>);

// Problems with single files or records go into the result; an error only when the importer
// cannot work at all.
using SessionUsageImporter = Result<SessionSyncResult> (*)(const database::Database& db,
                                                           const CursorSnapshot& snapshot);
struct SessionUsageImporterEntry {
  std::string_view display_name;
  SessionUsageImporter run;
};

// The 17 importers in their fixed order; an importer not built yet answers an empty result.
std::span<const SessionUsageImporterEntry> session_usage_importers();

// One complete run over every importer. Never fails: every failure ends up in `errors`.
SessionSyncResult sync_all_session_usage(const database::Database& db);
// The same over another table (tests).
SessionSyncResult sync_session_usage_with(const database::Database& db,
                                          std::span<const SessionUsageImporterEntry> importers);

// The importer's result merged into the total, or "{name} 同步失败: {error}".
void merge_importer_result(SessionSyncResult& total, std::string_view display_name,
                           const Result<SessionSyncResult>& outcome);
// "usage-" and the display name, cut to the 15 bytes a Linux thread name holds.
std::string importer_thread_name(std::string_view display_name);

// The workers of one of the two importers that read their files on a pool of workers (Claude
// Code and Codex, which a run starts at the same time): `requested`, or for 0 half the cores
// each, at most four (a pool per core each keeps twice as many threads as cores busy, which
// costs CPU time and gains no wall time: the writers set the pace; four read ahead of a writer
// with room to spare, and each more holds its buffers and its arena's pages).
std::size_t reading_pool_workers(std::size_t requested);
// The files such a pool prepares ahead of its writer at most: enough for a full batch of
// Claude Code files and a transaction of some hundred Codex rows, and no more, since a
// prepared file holds its records until it is written.
inline constexpr std::size_t kImportReadAhead = 64;

// Unix milliseconds at the end of the latest run of this process; none before the first.
std::optional<std::int64_t> last_session_sync_ms();

}  // namespace tallowby::services::usage::session_import

TALLOWBY_RECORD_EXTERN(::tallowby::services::usage::session_import::SessionSyncResult);
