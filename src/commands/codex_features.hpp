#pragma once
// Codex's optional features the interface switches: session compression.

#include <memory>

#include "commands/handler.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// The state after the call.
awaitable<Result<bool>> set_codex_session_compression(std::shared_ptr<services::AppContext> state,
                                                      bool enabled);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_codex_session_compression, "state",
                            "enabled");
