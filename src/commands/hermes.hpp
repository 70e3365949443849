#pragma once
// The Hermes commands of the tool page that go beyond its configuration files: the dashboard
// in a terminal.

#include <memory>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// Runs `hermes dashboard` in the user's terminal through the terminal launcher, with the global
// proxy; answers null once the launcher has connected.
awaitable<Result<json::Value>> launch_hermes_dashboard(std::shared_ptr<services::AppContext> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::launch_hermes_dashboard, "state");
