#pragma once
// The interface's database commands: backups made, listed, renamed, deleted and restored, the
// whole database exported as SQL and loaded back, the tools' live files rewritten on demand,
// and the file pickers of those screens. The database work is database/backup, sql_export and
// sql_import; these commands add the workers, the locks around a restore and an import, the
// post-operation sync and the texts the interface sees.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "database/backup.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

using DbState = std::shared_ptr<services::AppContext>;

inline constexpr std::string_view kImportExportLogTarget = "tallowby_lib::commands::import_export";

// The new backup's file name.
awaitable<Result<std::string>> create_db_backup(DbState state);
// Newest first.
awaitable<Result<std::vector<database::DbBackupEntry>>> list_db_backups(DbState state);
// The new file name.
awaitable<Result<std::string>> rename_db_backup(DbState state, std::string old_filename,
                                                std::string new_name);
awaitable<Status> delete_db_backup(DbState state, std::string filename);
// The safety backup's stem; null when the database file did not exist; over a damaged file,
// which gets no safety backup, {"damagedFileSetAside": "<path of the file kept>"}. Holds
// `sync_lock` for the whole restore, then the skills write lock, then (inside the database
// layer) the file and connection locks.
awaitable<Result<json::Value>> restore_db_backup(DbState state, std::string filename);
// Inline. The damage the main connection found while running ({"connection", "file",
// "statement", "error"}), until a restore succeeds; null when there is none. A window that
// opens after the "database-damaged" event shows its notice from this.
Result<std::optional<json::Value>> get_database_damage(DbState state);

// {"success", "message": "SQL exported successfully", "filePath"}; the file is written 0600.
awaitable<Result<json::Value>> export_config_to_file(DbState state, std::string file_path);
// {"success", "message", "backupId"} (+ "warning" when the post-import sync failed).
awaitable<Result<json::Value>> import_config_from_file(DbState state, std::string file_path);
// {"success": true, "message": "Live configuration synchronized"}
awaitable<Result<json::Value>> sync_current_providers_live(DbState state);

// The pickers: the chosen path, or null when cancelled (or no dialog can be shown).
awaitable<Result<std::optional<std::string>>> open_file_dialog(const CommandContext& ctx);
awaitable<Result<std::optional<std::string>>> save_file_dialog(const CommandContext& ctx,
                                                               std::string default_name);
awaitable<Result<std::optional<std::string>>> open_zip_file_dialog(const CommandContext& ctx);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::create_db_backup, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::list_db_backups, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::rename_db_backup, "state", "oldFilename",
                            "newName");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_db_backup, "state", "filename");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::restore_db_backup, "state", "filename");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_database_damage, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::export_config_to_file, "state", "filePath");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_config_from_file, "state", "filePath");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::sync_current_providers_live, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_file_dialog);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::save_file_dialog, "defaultName");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::open_zip_file_dialog);
