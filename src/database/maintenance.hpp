#pragma once
// The daily upkeep of the database and its backups folder: an automatic backup when the newest
// one is older than the configured interval, removal of temporary files left by interrupted
// backups, the folder's size limit, trimming of old log rows and returning free pages to the
// file system. Called by the background task of start-up on a blocking worker.

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/result.hpp"
#include "database/database.hpp"

namespace tallowby::database {

// Orphaned temporary backup files are removed once they are this old.
inline constexpr std::chrono::seconds kOrphanTempAge{86400};
inline constexpr std::int64_t kStreamCheckRetainDays = 7;
inline constexpr std::int64_t kRequestLogRetainDays = 30;

// The log trimming steps (the data-access layer's by default); an empty step is skipped.
struct MaintenanceSteps {
  std::function<Result<std::int64_t>(const Database&, std::int64_t days)> cleanup_stream_check_logs;
  std::function<Result<std::int64_t>(const Database&, std::int64_t days)> rollup_and_prune;
};

// Whether `name` is a temporary backup file or one of its SQLite side files.
bool is_orphan_backup_temp_name(std::string_view name);

// The result of the automatic backup (or the failure to take the connection for the vacuum);
// failures of the other steps are only logged.
Status periodic_db_maintenance(const Database& db);
Status periodic_db_maintenance(const Database& db, const MaintenanceSteps& steps);

}  // namespace tallowby::database
