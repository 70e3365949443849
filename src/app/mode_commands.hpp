#pragma once
// The command `get_app_mode`: the interface's view of a tool's routing mode, built by
// `app_mode_view` over the mode controller's states (live-state.json, the stack flag, the
// effective current provider) on a blocking worker.

#include <memory>
#include <string>

#include "app/app_mode_view.hpp"
#include "commands/handler.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::app {

// The view's sources in the running program.
AppModeSources app_mode_sources(const services::AppContext& context);

awaitable<Result<AppModeView>> get_app_mode(std::shared_ptr<services::AppContext> state,
                                            std::string app_type);

}  // namespace tallowby::app

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::get_app_mode, "state", "appType");
