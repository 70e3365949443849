#include "commands/claude_plugin.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "services/app_context.hpp"
#include "services/claude_plugin.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::commands {
namespace {

namespace cp = services::claude_plugin;
constexpr std::string_view kWorkerFailed = "后台线程异常退出: {}";

}  // namespace

awaitable<Result<bool>> apply_claude_plugin_config(bool official) {
  auto body = runtime::erased_job([official] {
    return official ? cp::remove_claude_primary_api_key() : cp::set_claude_primary_api_key_any();
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<bool>> apply_claude_onboarding_skip(std::shared_ptr<services::AppContext> state) {
  auto body = runtime::erased_job([state] {
    return cp::set_claude_onboarding_completed({.db = state->db, .app_dir = settings::app_config_dir()});
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<bool>> clear_claude_onboarding_skip(std::shared_ptr<services::AppContext> state) {
  auto body = runtime::erased_job([state] {
    return cp::clear_claude_onboarding_completed(
        {.db = state->db, .app_dir = settings::app_config_dir()});
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::apply_claude_plugin_config, "official");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::apply_claude_onboarding_skip, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::clear_claude_onboarding_skip, "state");
