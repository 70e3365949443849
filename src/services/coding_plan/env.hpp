#pragma once
// The coding-plan query's environment taken from the application context, and the provider
// usage road's coding-plan slot bound to it.

#include "services/coding_plan/dispatcher.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::coding_plan {

CodingPlanEnv make_coding_plan_env(AppContext& ctx);

// Fills the usage roads' empty coding-plan slot, bound to the context (which owns the slots).
void bind_coding_plan_service(AppContext& ctx);

}  // namespace tallowby::services::coding_plan
