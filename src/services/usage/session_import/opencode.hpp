#pragma once
// The OpenCode importer: reads the finished assistant and compaction messages of OpenCode's own
// database (the older session/message tables, the newer session_v2/session_message ones, or
// both), only of sessions that changed since their cursor, and writes one request-log row per
// message with token usage. OpenCode's database is only read.

#include <filesystem>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services::usage::session_import {

inline constexpr std::string_view kOpenCodeLogTarget =
    "tallowby_lib::services::session_usage_opencode";

// The table's "OpenCode" entry: OpenCode's database under the user's home.
Result<SessionSyncResult> import_opencode_session_usage(const database::Database& db,
                                                        const CursorSnapshot& snapshot);
Result<SessionSyncResult> sync_opencode_session_usage(const database::Database& db,
                                                      const std::filesystem::path& opencode_db,
                                                      const CursorSnapshot& snapshot);

}  // namespace tallowby::services::usage::session_import
