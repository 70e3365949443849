#pragma once
// The tools whose cards a service of their own keeps (Pi, Oh My Pi, Qoder): their records are
// built in tools/, which cannot reach the services, so the service branches are bound into the
// records once the application context exists.

#include "models/app_type.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// Fills `own_service` of each such tool the context's writer table has a record for.
void bind_own_services(AppContext& context);

// `ops` with every member it has run while holding the tool's switch lock.
tools::OwnService under_switch_lock(AppContext& context, models::AppType app,
                                    tools::OwnService ops);

}  // namespace tallowby::services::provider
