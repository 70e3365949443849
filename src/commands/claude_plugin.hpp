#pragma once
// The Claude plugin configuration commands: the `primaryApiKey` placeholder of Claude Code's
// `config.json` and its onboarding flag in `.claude.json` (services/claude_plugin). Each answers
// whether it wrote the file.

#include <memory>

#include "commands/handler.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// `official`: the vendor's own sign-in (the key is removed), else the key is "any".
awaitable<Result<bool>> apply_claude_plugin_config(bool official);
awaitable<Result<bool>> apply_claude_onboarding_skip(std::shared_ptr<services::AppContext> state);
awaitable<Result<bool>> clear_claude_onboarding_skip(std::shared_ptr<services::AppContext> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::apply_claude_plugin_config, "official");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::apply_claude_onboarding_skip, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::clear_claude_onboarding_skip, "state");
