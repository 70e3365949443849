#pragma once
// Commands about the program's own life: restarting it.

#include "commands/handler.hpp"

namespace tallowby::commands {

// Task: saves the window state, answers true, then (after 100 ms, so the answer gets out)
// awaits the context's exit clean-up, if any, and asks the application to restart: the run
// loop ends, the database is checkpointed, the tray icon removed, the single-instance socket
// released and the program started again in place with the same arguments.
awaitable<Result<bool>> restart_app(const CommandContext& ctx);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::restart_app);
