#pragma once
// The session-usage import commands: `sync_session_usage` runs an import now (whatever the
// automatic-import setting says), under the application's session-usage lock that the
// background import loop takes too; `rebuild_codex_usage` rebuilds the Codex rows under it;
// `get_session_usage_last_sync` answers when the latest run
// of this process ended.

#include <cstdint>
#include <memory>
#include <optional>

#include "commands/handler.hpp"
#include "core/result.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// A failed worker: "会话用量同步任务失败: {}".
awaitable<Result<services::usage::session_import::SessionSyncResult>> sync_session_usage(
    std::shared_ptr<services::AppContext> state);
// The Codex rebuild (a backup, every Codex session row and cursor removed, a full Codex import)
// under the same lock. A failed worker: "Codex 用量重建任务失败: {}".
awaitable<Result<services::usage::session_import::SessionSyncResult>> rebuild_codex_usage(
    std::shared_ptr<services::AppContext> state);
// Unix milliseconds, or null before the first run ended.
Result<std::optional<std::int64_t>> get_session_usage_last_sync();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::sync_session_usage, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::rebuild_codex_usage, "state");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_session_usage_last_sync);
