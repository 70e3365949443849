#pragma once
// The history unification that a settings save starts when the user turns on the unified Codex
// session history, and the restore the settings page offers afterwards: each runs the Codex
// side of the work, logs its outcome, and the unification tells every window how it ended
// ("codex-unify-migration-finished").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/codex/history/migrations.hpp"
#include "tools/codex/history/restore.hpp"

namespace tallowby::tools::codex::history {

inline constexpr std::string_view kUnifyFinishedEvent = "codex-unify-migration-finished";

// Sends one event to every window.
using HistoryEventSink =
    std::function<Status(std::string_view event, std::optional<json::Value> payload)>;

// The payload of "codex-unify-migration-finished".
struct CodexUnifyMigrationFinished {
  std::uint64_t migrated_state_rows = 0;
  std::uint64_t migrated_jsonl_files = 0;
  std::optional<std::string> error;  // written as null when the migration completed
  // {"migratedStateRows", "migratedJsonlFiles", "error"}.
  json::Value to_json() const;
};

// Where the history work happens now: the user's home, the application folder and Codex's
// folder as the settings place it.
HistoryEnv current_history_env();

// Runs the unification. Completed: an info line and the event with its counts. Skipped (already
// done, nothing to move, ...): a debug line, no event. Failed: a warning and the event with zero
// counts and the error's text. A failed send is logged; nothing else happens.
void run_unify_migration_task(const HistoryEnv& env, const HistoryEventSink& emit);

// The restore from the unification's backups, with its outcome logged; a skipped restore is a
// success with zero counts.
Result<UnifiedHistoryRestoreResult> restore_unified_history_logged(const HistoryEnv& env);

}  // namespace tallowby::tools::codex::history
