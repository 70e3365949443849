#pragma once
// The folder one history migration copies into before it changes anything:
// `<app dir>/backups/<migration id>/<stamp>` with `jsonl/`, `state/`, `providers/` and
// `meta.json`. The folder is created by the first copy, never shared with an earlier run (a
// taken stamp gets "_2", "_3", ...), and no copy ever replaces a file. Copies hold
// conversations and keys: files are 0600 in 0700 folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::database {
class Connection;
}

namespace tallowby::tools::codex::history {

using Path = std::filesystem::path;

inline constexpr std::string_view kProviderMigrationId = "codex-history-provider-migration-v1";
inline constexpr std::string_view kUnifyMigrationId = "codex-official-history-unify-v1";
inline constexpr std::string_view kUnifyRestoreId = "codex-official-history-unify-restore-v1";

// A text naming the Codex folder across runs: its canonical path when it has one, else the
// path as given.
std::string codex_folder_key(const Path& codex_dir);

// The name of a copy inside the backup: the path relative to the Codex folder, or
// `external/<16 hex>-<file name>` for a file outside it.
Path backup_relative_path(const Path& file, const Path& codex_dir);

class BackupDir {
 public:
  // Takes the stamp (local time, "%Y%m%d_%H%M%S") now; creates nothing yet.
  BackupDir(const Path& app_dir, std::string_view migration_id);

  // The folder once the first copy created it.
  const std::optional<Path>& folder() const { return folder_; }

  Status copy_rollout(const Path& rollout, const Path& codex_dir);
  // Online-backup copy through the caller's open connection (write-ahead log included).
  Status copy_state_db(const Path& db_path, const Path& codex_dir, database::Connection& conn);
  // `providers/<h>-<id>.settings_config.json` with the stored settings before a rewrite.
  Status save_provider_settings(std::string_view provider_id, const json::Value& settings);
  // `meta.json` naming the Codex folder; nothing when nothing was copied.
  Status write_meta(std::string_view codex_key) const;

 private:
  Result<Path> ensure_folder();
  // Creates the parents of `rel` below the folder (0700) and answers the full path.
  Result<Path> prepare(const Path& rel);

  Path parent_;
  std::string stamp_;
  std::optional<Path> folder_;
};

// Whether a backup folder belongs to the Codex folder `key`: a missing or unusable meta.json
// counts as a match.
bool backup_matches_config_dir(const Path& folder, std::string_view key);

}  // namespace tallowby::tools::codex::history
