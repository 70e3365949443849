#pragma once
// Entering and leaving proxy mode for one tool: the takeover core shared by the command and the
// start-up re-attachment, the official-provider warning, and the way back to direct use (exit
// leaves proxy mode; detach points the client back and keeps the mode for the next start).
// Errors are texts (AppError::message) the commands answer as they are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "mode/guards.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "takeover/writer.hpp"

namespace tallowby::takeover {

enum class StackChoice : std::uint8_t { Route, Stack, Keep };

// "{} 不支持聚合模式 ({} does not support the Aggregation mode)".
std::string no_stack_text(models::AppType app);
// "{} 没有当前供应商，无法进入代理模式 (No current provider for {})".
std::string no_current_provider_text(models::AppType app);

// Gives the provider its route key and makes it a member unless it may not join (official).
void adopt_into_stack(models::AppType app, mode::StackState& stack,
                      const models::Provider& provider);

// The core of entering; the caller holds the takeover gate (shared) and the tool's switch lock.
// `keep_alive` (the context's owner) lets the loopback self-check run on after the answer; none:
// no check.
awaitable<Status> apply_proxy_takeover(AppContext& context, models::AppType app,
                                       std::optional<models::Provider> route, StackChoice stack,
                                       std::string label,
                                       std::shared_ptr<AppContext> keep_alive = nullptr);

// Emits "proxy-official-warning" for an official target the proxy cannot serve.
awaitable<void> warn_if_official_target(AppContext& context, models::AppType app,
                                        const models::Provider& provider);

// The command's entry: checks, the gate (shared), the switch lock, the core; a failed entry
// stops an idle proxy again and logs the failure line.
awaitable<Status> enter_mode(AppContext& context, models::AppType app, bool stack,
                             std::optional<std::string> route_id,
                             std::shared_ptr<AppContext> keep_alive = nullptr);
// Exit under the switch lock, then the tool's health records and the idle stop.
awaitable<Status> exit_mode(AppContext& context, models::AppType app);

// The caller holds the tool's switch lock.
Status exit_or_detach_mode(AppContext& context, models::AppType app, bool detach);
Status restore_direct_config(AppContext& context, models::AppType app, std::string_view label,
                             const mode::RouteTarget& routed, mode::PendingTarget target);

// Deletes the tool's health rows, then forgets its router entries; failures are logged.
awaitable<void> clear_app_health(AppContext& context, models::AppType app);

}  // namespace tallowby::takeover
