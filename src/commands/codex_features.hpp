#pragma once
// Codex's session settings on the settings page: the session compression and multi-agent
// feature flags of config.toml, the disk use of its session logs, and the history unification's
// backups (whether one exists for the Codex folder in use, and the restore from them).

#include <cstdint>
#include <memory>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

awaitable<Result<bool>> get_codex_session_compression();
// The state after the call.
awaitable<Result<bool>> set_codex_session_compression(std::shared_ptr<services::AppContext> state,
                                                      bool enabled);
awaitable<Result<bool>> codex_forces_multi_agent_v2();
// Bytes under "sessions" and "archived_sessions"; links count their own size only.
awaitable<Result<std::uint64_t>> get_codex_sessions_disk_usage();
awaitable<Result<bool>> has_codex_unify_history_backup();
// {"restoredJsonlFiles", "restoredStateRows", "skippedReason" when skipped}.
awaitable<Result<json::Value>> restore_codex_unified_history();

}  // namespace tallowby::commands

#define TALLOWBY_CODEX_FEATURE_COMMANDS(X)                                          \
  X(&tallowby::commands::get_codex_session_compression)                             \
  X(&tallowby::commands::set_codex_session_compression, "state", "enabled")         \
  X(&tallowby::commands::codex_forces_multi_agent_v2)                               \
  X(&tallowby::commands::get_codex_sessions_disk_usage)                             \
  X(&tallowby::commands::has_codex_unify_history_backup)                            \
  X(&tallowby::commands::restore_codex_unified_history)

#define TALLOWBY_CODEX_FEATURE_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_CODEX_FEATURE_COMMANDS(TALLOWBY_CODEX_FEATURE_EXTERN)
#undef TALLOWBY_CODEX_FEATURE_EXTERN
