#pragma once
// The CodeBuddy command-line importer, and the reading both it and the WorkBuddy importer use:
// a log read from its byte cursor to its last complete line, each record turned into a row by
// the tool's own rule, written once (receipts) with the cursor in one transaction per log.
// Top-level logs and the sub-agent logs of their sessions (owned by the parent's session id).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"
#include "services/usage/session_import/ledger.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

// A log and the session that owns it (sub-agent logs only).
using OwnedLog = std::pair<std::filesystem::path, std::optional<std::string>>;

// How one tool's appended logs become rows.
struct AppendedLogSource {
  std::string_view key_prefix;   // the cursor key is this and the path
  std::string_view data_source;  // of the receipts
  std::string_view error_label;  // "{label} {path}: {error}"
  std::function<std::optional<ImportedRow>(const json::Value& record,
                                           const std::optional<std::string>& owner)>
      row_of;
};
// Every log in order; a failed log adds its error text only.
SessionSyncResult import_appended_logs(const database::Database& db,
                                       const CursorSnapshot& snapshot,
                                       const AppendedLogSource& source,
                                       const std::vector<OwnedLog>& logs);

// The table's "CodeBuddy" entry. Never fails.
Result<SessionSyncResult> sync_codebuddy_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot);
// The same over a given projects folder.
SessionSyncResult sync_codebuddy_projects(const database::Database& db,
                                          const CursorSnapshot& snapshot,
                                          const std::filesystem::path& projects_dir);
// The top-level logs, then the sub-agent logs beside them.
std::vector<OwnedLog> codebuddy_session_files(const std::filesystem::path& projects_dir);
// The row of one record, or none.
std::optional<ImportedRow> codebuddy_record_row(const json::Value& record,
                                                const std::optional<std::string>& owner);

}  // namespace tallowby::services::usage::session_import
