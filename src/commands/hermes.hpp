#pragma once
// The Hermes commands of the tool page that go beyond its configuration files: the dashboard
// in a terminal.

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::commands {

// Runs `hermes dashboard` in a terminal through the terminal launcher.
awaitable<Result<json::Value>> launch_hermes_dashboard();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::launch_hermes_dashboard);
