#pragma once
// The ZCode importer: copies every finished request of ZCode's own `model_usage` table (failed
// and cancelled ones included) into the request log once, all rows of a run in one transaction
// with a savepoint per row, and a de-duplication receipt per row. ZCode's database is only read;
// while ZCode reports a running request its cursor stays where it was.

#include <filesystem>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services::usage::session_import {

// The table's "ZCode" entry: ZCode's cli/db/db.sqlite.
Result<SessionSyncResult> sync_zcode_session_usage(const database::Database& db,
                                                   const CursorSnapshot& snapshot);
Result<SessionSyncResult> sync_zcode_db(const database::Database& db,
                                        const std::filesystem::path& zcode_db,
                                        const CursorSnapshot& snapshot);

}  // namespace tallowby::services::usage::session_import
