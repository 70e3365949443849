/*
 * Runs one upkeep pass over the database and its backups folder. The one-argument entry point
 * fills in the default log trimming steps and calls the overload, which makes the automatic
 * backup, tidies the folder, trims old log rows and vacuums, in that order. The backup and the
 * tidy-up each hold the DatabaseBackups file lock for their own duration only. The backup's
 * outcome is kept aside until the end, so a failed backup does not stop the later steps.
 */
#include "database/maintenance.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "database/backup.hpp"
#include "database/backup_support.hpp"
#include "database/dao/settings_values.hpp"
#include "database/dao/usage_rollups.hpp"

namespace tallowby::database {

namespace fs = std::filesystem;

namespace {

// The newest modification time among the backups of `dir`; none when there is none or the
// folder cannot be listed.
std::optional<fs::file_time_type> newest_backup_time(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::nullopt;
  }
  std::optional<fs::file_time_type> newest;
  for (const fs::directory_entry& entry : it) {
    if (!is_db_file(entry.path())) {
      continue;
    }
    std::error_code fec;
    const auto t = entry.last_write_time(fec);
    // An entry whose time cannot be read is passed over and does not influence the result.
    if (!fec && (!newest || t > *newest)) {
      newest = t;
    }
  }
  return newest;
}

// The age check and the backup happen under one hold of the file lock, so the answer "old enough"
// still stands when the backup starts.
Status automatic_backup(const Database& db, std::uint32_t interval_hours) {
  const fs::path dir = backups_dir(db);
  auto lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::DatabaseBackups));
  std::error_code ec;
  const bool dir_exists = fs::is_directory(dir, ec);
  // Without a folder there is no age to look at, so the backup is made at once and the log line
  // about an old backup is not written.
  if (dir_exists) {
    if (const auto newest = newest_backup_time(dir)) {
      const auto elapsed = fs::file_time_type::clock::now() - *newest;
      // A backup of exactly the interval's age is still fresh: with 24 hours, one made 24 hours
      // ago ends the call here, and one a second older leads to a new backup.
      if (elapsed <= std::chrono::hours(interval_hours)) {
        return {};  // fresh enough (a time in the future counts as fresh)
      }
    }
    TLOG_INFO(kBackupLogTarget,
              "Periodic backup: latest backup is older than {} hours, creating new backup",
              interval_hours);
  }
  auto made = backup_now(db);
  if (!made) {
    return fail(made.error());
  }
  return {};
}

void remove_orphans_and_apply_size_limit(const Database& db, bool size_limited) {
  const fs::path dir = backups_dir(db);
  // A tidy-up that cannot wait its turn is left for the next one.
  auto lock = core::fs::lock_file_operations(core::fs::FileTarget::DatabaseBackups);
  if (!lock) {
    TLOG_WARN(kBackupLogTarget, "Backup clean-up skipped: {}", lock.error().display());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return;
  }
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : it) {
    if (!is_orphan_backup_temp_name(entry.path().filename().string())) {
      continue;
    }
    std::error_code fec;
    const auto t = entry.last_write_time(fec);
    // A file whose time cannot be read is kept, as is one dated in the future, whose age is
    // negative. At exactly 86400 seconds, one day, a file is removed.
    if (fec || now - t < kOrphanTempAge) {
      continue;
    }
    if (::unlink(entry.path().c_str()) == 0) {
      TLOG_INFO(kBackupLogTarget, "Removed orphaned backup temp file: {}", entry.path().string());
    } else {
      TLOG_WARN(kBackupLogTarget, "删除遗留的备份临时文件失败 {}: {}", entry.path().string(),
                os_error_text(std::error_code(errno, std::generic_category())));
    }
  }
  // Comes after the removal of temporary files and still under the lock.
  if (size_limited) {
    apply_backup_retention(dir, {});
  }
}

Status incremental_vacuum(Connection& conn) {
  auto stmt = TRY(conn.prepare_cached("PRAGMA incremental_vacuum;"));
  for (;;) {
    const bool more = TRY(stmt->step());
    if (!more) {
      return {};
    }
  }
}

}  // namespace

bool is_orphan_backup_temp_name(std::string_view name) {
  if (!name.starts_with(kBackupTempPrefix)) {
    return false;
  }
  // Each ending needs its own entry, since a name ending in ".tmp-wal" does not end in ".tmp".
  for (std::string_view end : {".tmp", ".tmp-journal", ".tmp-wal", ".tmp-shm"}) {
    if (name.ends_with(end)) {
      return true;
    }
  }
  return false;
}

Status periodic_db_maintenance(const Database& db) {
  MaintenanceSteps steps;
  steps.cleanup_stream_check_logs = [](const Database& d, std::int64_t days) {
    return dao::cleanup_stream_check_logs(d, days);
  };
  steps.rollup_and_prune = [](const Database& d, std::int64_t days) {
    return dao::rollup_and_prune(d, days);
  };
  return periodic_db_maintenance(db, steps);
}

Status periodic_db_maintenance(const Database& db, const MaintenanceSteps& steps) {
  const BackupSettings settings = read_backup_settings();

  // Starts as success, which is what the caller gets when automatic backups are switched off by an
  // interval of 0.
  Status result;
  if (const std::uint32_t hours = backup_interval_hours(settings); hours != 0) {
    result = automatic_backup(db, hours);
  }

  // Follows the backup so that a backup just made is already in the folder when the size limit is
  // applied. Temporary files are removed even when no limit is set.
  remove_orphans_and_apply_size_limit(db, backup_max_total_bytes(settings).has_value());

  if (steps.cleanup_stream_check_logs) {
    if (auto r = steps.cleanup_stream_check_logs(db, kStreamCheckRetainDays); !r) {
      TLOG_WARN(kBackupLogTarget, "Periodic stream_check_logs cleanup failed: {}",
                r.error().display());
    }
  }
  if (steps.rollup_and_prune) {
    if (auto r = steps.rollup_and_prune(db, kRequestLogRetainDays); !r) {
      TLOG_WARN(kBackupLogTarget, "Periodic rollup_and_prune failed: {}", r.error().display());
    }
  }

  // The connection is locked only now, after the trimming steps, which receive the Database and
  // not a connection. The vacuum is last so that it can also return the pages their deletions
  // freed.
  auto guard = TRY(db.lock_conn());
  if (auto st = incremental_vacuum(*guard); !st) {
    const AppError e = db_error_with_prefix("执行 incremental_vacuum 失败: ", st.error());
    TLOG_WARN(kBackupLogTarget, "Periodic incremental vacuum failed: {}", e.display());
  }
  return result;
}

}  // namespace tallowby::database
