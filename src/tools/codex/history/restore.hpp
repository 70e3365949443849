#pragma once
// The undo of the unify migration: the conversations that were "openai" in the unify backups of
// the current Codex folder, and are still "custom", go back to "openai" in the live rollout
// files and state databases, each change copied first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/codex/history/migrations.hpp"

namespace tallowby::tools::codex::history {

class BackupDir;

struct UnifiedHistoryRestoreResult {
  std::uint64_t restored_jsonl_files = 0;
  std::uint64_t restored_state_rows = 0;
  // "unify_toggle_on", "no_backup_ledger" or "nothing_to_restore".
  std::optional<std::string> skipped_reason;
  // Rollouts still being written, left for another run of the restore.
  std::uint64_t files_in_use = 0;
};
// {"restoredJsonlFiles", "restoredStateRows", "skippedReason" when set}.
json::Value to_json(const UnifiedHistoryRestoreResult& result);

// True when a unify backup of this Codex folder exists (one without a usable meta.json counts).
bool codex_unify_history_backup_exists(const HistoryEnv& env);

// Refused ("unify_toggle_on") while the unify setting is on; runs under the history lock.
Result<UnifiedHistoryRestoreResult> restore_codex_official_history_unify(const HistoryEnv& env);

Result<UnifiedHistoryRestoreResult> restore_history_from_unify_backups(
    const Path& codex_dir, const Path& home, const Path& unify_root, BackupDir& restore_backup,
    std::string_view config_text);

}  // namespace tallowby::tools::codex::history
