#include "commands/usage.hpp"

#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "services/app_context.hpp"
#include "services/usage/session_import/codex/pass.hpp"

namespace tallowby::commands {

namespace import = services::usage::session_import;

awaitable<Result<import::SessionSyncResult>> sync_session_usage(
    std::shared_ptr<services::AppContext> state) {
  runtime::AsyncMutex::Guard held = co_await state->session_usage_sync_lock->lock();
  const database::Database& db = state->db;
  // Captures by reference only (see background_tasks.cpp on g++ 12 and co_await temporaries).
  auto job = [&db] { return import::sync_all_session_usage(db); };
  auto ran = co_await runtime::blocking(std::move(job));
  if (!ran) {
    co_return fail(AppError::message("会话用量同步任务失败: " + ran.error().display()));
  }
  co_return std::move(*ran);
}

awaitable<Result<import::SessionSyncResult>> rebuild_codex_usage(
    std::shared_ptr<services::AppContext> state) {
  runtime::AsyncMutex::Guard held = co_await state->session_usage_sync_lock->lock();
  const database::Database& db = state->db;
  auto job = [&db] {
    return import::codex::rebuild_codex_session_usage(db, import::codex::codex_session_home());
  };
  auto ran = co_await runtime::blocking(std::move(job));
  if (!ran) {
    co_return fail(AppError::message("Codex 用量重建任务失败: " + ran.error().display()));
  }
  co_return std::move(*ran);
}

Result<std::optional<std::int64_t>> get_session_usage_last_sync() {
  return import::last_session_sync_ms();
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::sync_session_usage, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::rebuild_codex_usage, "state");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_session_usage_last_sync);
