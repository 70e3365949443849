#pragma once
// The failover queue of each proxy-capable tool: read (for Codex and Antigravity only the
// entries that can be routed through the local proxy), add (after the eligibility check),
// remove (forgetting the provider's circuit breaker), and the tool's automatic-failover switch.

#include <memory>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/result.hpp"
#include "database/dao/failover.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands::failover {

using Ctx = std::shared_ptr<services::AppContext>;

awaitable<Result<std::vector<database::dao::FailoverQueueItem>>> get_failover_queue(
    Ctx state, std::string app_type);
awaitable<Status> add_to_failover_queue(const CommandContext& ctx, Ctx state, std::string app_type,
                                        std::string provider_id);
awaitable<Status> remove_from_failover_queue(const CommandContext& ctx, Ctx state,
                                             std::string app_type, std::string provider_id);
awaitable<Result<bool>> get_auto_failover_enabled(Ctx state, std::string app_type);

}  // namespace tallowby::commands::failover

#define TALLOWBY_FAILOVER_COMMANDS(X)                                                            \
  X(&tallowby::commands::failover::get_failover_queue, "state", "appType")                       \
  X(&tallowby::commands::failover::add_to_failover_queue, "state", "appType", "providerId")      \
  X(&tallowby::commands::failover::remove_from_failover_queue, "state", "appType", "providerId") \
  X(&tallowby::commands::failover::get_auto_failover_enabled, "state", "appType")

#define TALLOWBY_FAILOVER_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_FAILOVER_COMMANDS(TALLOWBY_FAILOVER_EXTERN)
#undef TALLOWBY_FAILOVER_EXTERN
