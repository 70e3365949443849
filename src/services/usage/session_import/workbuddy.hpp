#pragma once
// The WorkBuddy importer: its session logs and their sub-agent logs, read as CodeBuddy's are
// (byte cursors, receipts, one transaction per log), each record with usage one row.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/usage/session_import/codebuddy.hpp"

namespace tallowby::services::usage::session_import {

// The table's "WorkBuddy" entry. Never fails.
Result<SessionSyncResult> sync_workbuddy_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot);
// The same over a given projects folder.
SessionSyncResult sync_workbuddy_projects(const database::Database& db,
                                          const CursorSnapshot& snapshot,
                                          const std::filesystem::path& projects_dir);
std::optional<ImportedRow> workbuddy_record_row(const json::Value& record,
                                                const std::optional<std::string>& owner);

}  // namespace tallowby::services::usage::session_import
