#include "commands/codex_features.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "services/app_context.hpp"
#include "settings/app_paths.hpp"
#include "tools/codex/features.hpp"

namespace tallowby::commands {

awaitable<Result<bool>> set_codex_session_compression(std::shared_ptr<services::AppContext> state,
                                                      bool enabled) {
  auto body = [state, enabled] {
    return tools::codex::set_codex_session_compression_state(state->db,
                                                             settings::app_config_dir(), enabled);
  };
  co_return co_await worker_body("后台线程异常退出: {}", std::move(body));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_codex_session_compression, "state",
                                 "enabled");
