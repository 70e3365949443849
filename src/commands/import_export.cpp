#include "commands/import_export.hpp"

#include <filesystem>
#include <utility>

#include "commands/frame.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/sql_export.hpp"
#include "database/sql_import.hpp"
#include "proxy/usage/logger.hpp"
#include "services/app_context.hpp"
#include "services/database_damage.hpp"
#include "services/provider/live.hpp"
#include "services/skills/store.hpp"
#include "services/sync/post_sync.hpp"
#include "services/sync/sync_flow.hpp"
#include "shell/dialogs.hpp"

namespace tallowby::commands {
namespace {

namespace fs = std::filesystem;
namespace sync = services::sync;

constexpr std::string_view kBackupFailed = "Backup failed: {}";
constexpr std::string_view kRestoreFailed = "Restore failed: {}";
constexpr std::string_view kExportFailed = "导出配置失败: {}";
constexpr std::string_view kImportFailed = "导入配置失败: {}";
constexpr std::string_view kResyncFailed = "同步当前供应商失败: {}";
// The worker's own failure text, unchanged.
constexpr std::string_view kPlainFailure = "{}";

// A backup's name without its ".db".
std::string backup_stem(std::string_view file_name) {
  if (file_name.ends_with(".db")) {
    file_name.remove_suffix(3);
  }
  return std::string(file_name);
}

// The post-operation sync after the data was replaced; its warning text when it failed.
std::optional<std::string> sync_after_replace(services::AppContext& state,
                                              std::string_view log_prefix) {
  Status synced = sync::run_post_operation_sync(state);
  std::optional<std::string> warning = sync::post_operation_sync_warning(synced);
  if (warning) {
    TLOG_WARN(kImportExportLogTarget, "{} post-import sync warning: {}", log_prefix, *warning);
  }
  return warning;
}

json::Value success_object(std::string_view message) {
  json::Value out = json::Value::object();
  out["success"] = true;
  out["message"] = std::string(message);
  return out;
}

awaitable<Result<std::optional<std::string>>> pick(const CommandContext& ctx,
                                                   shell::FileDialogOptions options, bool save) {
  shell::Dialogs dialogs = ctx.app ? shell::dialogs_of(*ctx.app) : shell::Dialogs{};
  auto show = runtime::erased_job([dialogs = std::move(dialogs), options = std::move(options),
                                   save]() -> std::optional<std::string> {
    if (save) {
      return dialogs.save(options);
    }
    auto chosen = dialogs.open(options);
    if (!chosen || chosen->empty()) {
      return std::nullopt;
    }
    return chosen->front();
  });
  auto chosen = co_await runtime::blocking(std::move(show));
  if (!chosen) {
    TLOG_WARN(kImportExportLogTarget, "file dialog did not run: {}", chosen.error().display());
    co_return std::optional<std::string>();
  }
  co_return std::move(*chosen);
}

const shell::FileFilter kSqlFilter{.name = "SQL", .extensions = {"sql"}};

}  // namespace

awaitable<Result<std::string>> create_db_backup(DbState state) {
  auto body = runtime::erased_job([db = state->db]() -> Result<std::string> {
    auto made = TRY(database::create_backup(db));
    if (!made) {
      return fail(AppError::config("Database file not found, backup skipped"));
    }
    return made->filename().string();
  });
  auto done = co_await worker_body(kBackupFailed, std::move(body));
  co_return done;
}

awaitable<Result<std::vector<database::DbBackupEntry>>> list_db_backups(DbState state) {
  auto body = runtime::erased_job([db = state->db] { return database::list_db_backups(db); });
  auto done = co_await worker_body(kPlainFailure, std::move(body));
  co_return done;
}

awaitable<Result<std::string>> rename_db_backup(DbState state, std::string old_filename,
                                                std::string new_name) {
  auto body = runtime::erased_job(
      [db = state->db, old_filename = std::move(old_filename), new_name = std::move(new_name)] {
        return database::rename_db_backup(db, old_filename, new_name);
      });
  auto done = co_await worker_body(kPlainFailure, std::move(body));
  co_return done;
}

awaitable<Status> delete_db_backup(DbState state, std::string filename) {
  auto body = runtime::erased_job([db = state->db, filename = std::move(filename)] {
    return database::delete_db_backup(db, filename);
  });
  auto done = co_await worker_body(kPlainFailure, std::move(body));
  co_return done;
}

awaitable<Result<json::Value>> restore_db_backup(DbState state, std::string filename) {
  // Lock order: sync_lock, the skills write lock, then the database layer's file-operation and
  // connection locks. No WebDAV or S3 run starts while this one holds sync_lock.
  runtime::AsyncMutex::Guard held = co_await state->sync_lock->lock();
  auto body = runtime::erased_job([state, filename = std::move(filename)]() -> Result<json::Value> {
    Result<database::RestoreOutcome> restored;
    {
      auto skills = state->skills_lock->write();
      restored = database::restore_backup(state->db, filename);
    }
    if (!restored) {
      return fail(std::move(restored.error()));
    }
    // The damage is gone with the replaced file: a window opened from now on shows no notice.
    state->database_damage->clear();
    // The restored file takes the request-log rows a damaged one refused.
    if (auto replayed = proxy::usage::replay_request_log_spool(state->db); !replayed) {
      TLOG_WARN(kImportExportLogTarget, "Request-log spool not replayed after the restore: {}",
                replayed.error().display());
    }
    // The restore stands even when the live files could not all follow: only logged.
    (void)sync_after_replace(*state, "[Restore]");
    if (!restored->set_aside.empty()) {
      return json::Value{{"damagedFileSetAside", restored->set_aside.string()}};
    }
    if (restored->safety_backup.empty()) {
      return json::Value(nullptr);
    }
    return json::Value(backup_stem(restored->safety_backup));
  });
  auto done = co_await worker_body(kRestoreFailed, std::move(body));
  co_return done;
}

Result<std::optional<json::Value>> get_database_damage(DbState state) {
  auto report = state->database_damage->current();
  if (!report) {
    return std::optional<json::Value>{};
  }
  return std::optional<json::Value>(services::to_json(*report));
}

awaitable<Result<json::Value>> export_config_to_file(DbState state, std::string file_path) {
  auto body = runtime::erased_job([db = state->db, file_path]() -> Result<json::Value> {
    TRY_VOID(database::export_sql_to_file(db, fs::path(file_path)));
    json::Value out = success_object("SQL exported successfully");
    out["filePath"] = file_path;
    return out;
  });
  auto done = co_await worker_body(kExportFailed, std::move(body));
  co_return done;
}

awaitable<Result<json::Value>> import_config_from_file(DbState state, std::string file_path) {
  // The post-import sync projects prompts without taking sync_lock itself: it is held here, so
  // no sync download or restore replaces the data at the same time either.
  runtime::AsyncMutex::Guard held = co_await state->sync_lock->lock();
  auto body =
      runtime::erased_job([state, file_path = std::move(file_path)]() -> Result<json::Value> {
        Result<std::string> imported;
        {
          // Skill operations wait only while the data is replaced.
          auto skills = state->skills_lock->write();
          imported = database::import_sql_file(state->db, fs::path(file_path));
        }
        if (!imported) {
          return fail(std::move(imported.error()));
        }
        std::optional<std::string> warning = sync_after_replace(*state, "[Import]");
        return sync::sql_import_result(backup_stem(*imported), std::move(warning));
      });
  auto done = co_await worker_body(kImportFailed, std::move(body));
  co_return done;
}

awaitable<Result<json::Value>> sync_current_providers_live(DbState state) {
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    TRY_VOID(services::provider::sync_current_to_live(*state));
    return success_object("Live configuration synchronized");
  });
  auto done = co_await worker_body(kResyncFailed, std::move(body));
  co_return done;
}

awaitable<Result<std::optional<std::string>>> open_file_dialog(const CommandContext& ctx) {
  shell::FileDialogOptions options;
  options.filters.push_back(kSqlFilter);
  auto chosen = co_await pick(ctx, std::move(options), false);
  co_return chosen;
}

awaitable<Result<std::optional<std::string>>> save_file_dialog(const CommandContext& ctx,
                                                               std::string default_name) {
  shell::FileDialogOptions options;
  options.default_path = std::move(default_name);
  options.filters.push_back(kSqlFilter);
  auto chosen = co_await pick(ctx, std::move(options), true);
  co_return chosen;
}

awaitable<Result<std::optional<std::string>>> open_zip_file_dialog(const CommandContext& ctx) {
  shell::FileDialogOptions options;
  options.filters.push_back(shell::FileFilter{.name = "ZIP / Skill", .extensions = {"zip", "skill"}});
  auto chosen = co_await pick(ctx, std::move(options), false);
  co_return chosen;
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::create_db_backup, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_db_backups, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::rename_db_backup, "state", "oldFilename",
                                 "newName");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_db_backup, "state", "filename");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::restore_db_backup, "state", "filename");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_database_damage, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::export_config_to_file, "state", "filePath");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_config_from_file, "state",
                                 "filePath");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::sync_current_providers_live, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_file_dialog);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::save_file_dialog, "defaultName");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_zip_file_dialog);
