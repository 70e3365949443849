#pragma once
// The MCode importer: copies each new row of MCode's own token accounting
// (`local_runtime_token_usage` in its runtime database) into the request log, fills in models the
// row lacks from MCode's message history, and afterwards adds the response timing of imported
// rows from MCode's message rows, which may arrive a run later. Two row-id cursors; MCode's
// database is only read.

#include <filesystem>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services::usage::session_import {

// Rows written this long ago without a message row get no timing and the cursor moves on.
inline constexpr std::int64_t kMcodeTimingCutoffMs = 600'000;

// The table's "MCode" entry.
Result<SessionSyncResult> sync_mcode_session_usage(const database::Database& db,
                                                   const CursorSnapshot& snapshot);
Result<SessionSyncResult> sync_mcode_db(const database::Database& db,
                                        const std::filesystem::path& runtime_db);

}  // namespace tallowby::services::usage::session_import
