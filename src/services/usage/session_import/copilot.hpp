#pragma once
// The GitHub Copilot CLI importer: every usage event of the sessions' "events.jsonl" becomes
// one request-log row, its provider taken from the session's current model. A changed log is
// read again from its start; the receipts keep an event from being counted twice.

#include <filesystem>
#include <string>
#include <unordered_set>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

// The table's "GitHub Copilot CLI" entry. Fails only when the Copilot provider ids cannot be read.
Result<SessionSyncResult> sync_copilot_session_usage(const database::Database& db,
                                                     const CursorSnapshot& snapshot);
// The same over a given "session-state" folder and provider ids.
SessionSyncResult sync_copilot_session_state(const database::Database& db,
                                             const CursorSnapshot& snapshot,
                                             const std::filesystem::path& session_state_dir,
                                             const std::unordered_set<std::string>& provider_ids);

}  // namespace tallowby::services::usage::session_import
