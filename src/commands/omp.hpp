#pragma once
// The Pi and Oh My Pi pages' commands beyond prompts: which providers each tool's own files hold
// and its default one, and a Pi or Oh My Pi card's usage script. The work runs on a blocking
// worker (it waits for the tool's switch lock).

#include <memory>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/usage_script.hpp"

namespace tallowby::services {
struct AppContext;
struct CurrentProviderState;
}  // namespace tallowby::services

namespace tallowby::commands {

// Oh My Pi: the providers of its models file, the default of `modelRoles.default` in config.yml
// (an unreadable default is logged and left null). Waits for the tool's switch lock.
Result<services::CurrentProviderState> omp_state_snapshot(services::AppContext& context);

awaitable<Result<json::Value>> get_omp_current_state(std::shared_ptr<services::AppContext> state);
awaitable<Result<json::Value>> get_pi_current_state(std::shared_ptr<services::AppContext> state);
awaitable<Result<bool>> update_pi_provider_usage_script(std::shared_ptr<services::AppContext> state,
                                                        std::string app, std::string id,
                                                        models::UsageScript usage_script);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_omp_current_state, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_pi_current_state, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_pi_provider_usage_script, "state", "app",
                            "id", "usageScript");
