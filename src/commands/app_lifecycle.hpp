#pragma once
// Commands about the program's own life: restarting it.

#include "commands/handler.hpp"

namespace tallowby::commands {

// Task: answers true, then (after a short pause so the answer gets out) awaits the
// context's exit clean-up, if any, and asks the application to restart.
awaitable<Result<bool>> restart_app(const CommandContext& ctx);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::restart_app);
