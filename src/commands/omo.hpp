#pragma once
// The OMO commands: which OMO / OMO Slim card of OpenCode is current, switching either off, and
// the plugin's file as it lies on disk (services/omo).

#include <memory>
#include <string>

#include "commands/context.hpp"
#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

using OmoCtx = std::shared_ptr<services::AppContext>;

// The current card's id; "" when none.
awaitable<Result<std::string>> get_current_omo_provider_id(OmoCtx state);
awaitable<Result<std::string>> get_current_omo_slim_provider_id(OmoCtx state);
awaitable<Status> disable_current_omo(const CommandContext& ctx, OmoCtx state);
awaitable<Status> disable_current_omo_slim(const CommandContext& ctx, OmoCtx state);
awaitable<Result<json::Value>> read_omo_local_file();
awaitable<Result<json::Value>> read_omo_slim_local_file();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_current_omo_provider_id, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_current_omo_slim_provider_id, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::disable_current_omo, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::disable_current_omo_slim, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::read_omo_local_file);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::read_omo_slim_local_file);
