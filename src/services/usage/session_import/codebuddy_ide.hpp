#pragma once
// The CodeBuddy editor extension importer: every completed request of a conversation's
// `index.json` becomes one request-log row, once (receipts), its model taken from the request's
// newest message files or from the workspace's conversation list. A conversation index is read
// whole whenever its stamp (time and length) changed.

#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

// The table's "CodeBuddy IDE" entry over "$XDG_DATA_HOME/CodeBuddyExtension/Data". Never fails.
Result<SessionSyncResult> sync_codebuddy_ide_session_usage(const database::Database& db,
                                                           const CursorSnapshot& snapshot);
// The same over a given data root.
SessionSyncResult sync_codebuddy_ide_root(const database::Database& db,
                                          const CursorSnapshot& snapshot,
                                          const std::filesystem::path& root);

// The folders of `dir` that are not links, in listing order; nothing when it cannot be listed.
std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path& dir);

}  // namespace tallowby::services::usage::session_import
