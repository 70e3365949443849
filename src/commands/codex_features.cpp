#include "commands/codex_features.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "core/dir_scan.hpp"
#include "services/app_context.hpp"
#include "settings/app_paths.hpp"
#include "tools/codex/features.hpp"
#include "tools/codex/history/unify_task.hpp"

namespace tallowby::commands {

namespace {
constexpr std::string_view kCodexFeaturesWorkerFailed = "后台线程异常退出: {}";
}

awaitable<Result<bool>> get_codex_session_compression() {
  co_return tools::codex::codex_session_compression_enabled();
}

awaitable<Result<bool>> set_codex_session_compression(std::shared_ptr<services::AppContext> state,
                                                      bool enabled) {
  auto body = runtime::erased_job([state, enabled] {
    return tools::codex::set_codex_session_compression_state(state->db,
                                                             settings::app_config_dir(), enabled);
  });
  co_return co_await worker_body(kCodexFeaturesWorkerFailed, std::move(body));
}

awaitable<Result<bool>> codex_forces_multi_agent_v2() {
  co_return tools::codex::codex_feature_flag(tools::codex::kMultiAgentV2Feature);
}

awaitable<Result<std::uint64_t>> get_codex_sessions_disk_usage() {
  auto body = runtime::erased_job([]() -> Result<std::uint64_t> {
    const auto dir = tools::codex::history::current_history_env().codex_dir;
    return core::path_usage_bytes(dir / "sessions") +
           core::path_usage_bytes(dir / "archived_sessions");
  });
  co_return co_await worker_body(kCodexFeaturesWorkerFailed, std::move(body));
}

awaitable<Result<bool>> has_codex_unify_history_backup() {
  co_return tools::codex::history::codex_unify_history_backup_exists(
      tools::codex::history::current_history_env());
}

awaitable<Result<json::Value>> restore_codex_unified_history() {
  auto body = runtime::erased_job([]() -> Result<json::Value> {
    namespace history = tools::codex::history;
    auto restored = TRY(history::restore_unified_history_logged(history::current_history_env()));
    return history::to_json(restored);
  });
  co_return co_await worker_body(kCodexFeaturesWorkerFailed, std::move(body));
}

}  // namespace tallowby::commands

#define TALLOWBY_CODEX_FEATURE_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_CODEX_FEATURE_COMMANDS(TALLOWBY_CODEX_FEATURE_INSTANTIATE)
