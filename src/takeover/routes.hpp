#pragma once
// Route model names of stack mode (the names under which a tool sees the models of the stack's
// other members) in both directions, the proxy's rejection texts for them, and the proxy route
// of a tool: choosing the provider the local proxy serves for it and moving that route while the
// tool is taken over.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "mode/stack_route_names.hpp"
#include "models/app_type.hpp"
#include "services/provider/hooks.hpp"

namespace tallowby::models {
struct Provider;
}
namespace tallowby::services {
struct AppContext;
}

namespace tallowby::takeover {

// ---- route model names ------------------------------------------------------------------------

using mode::has_one_m_suffix;
using mode::kClaudeDesktopRoutePrefix;
using mode::kClaudeRoutePrefix;
using mode::kOneMSuffix;
using mode::kRoutePrefix;
using mode::strip_one_m_suffix;

// The six-digit Claude Desktop code of a member model: 64-bit FNV-1a over key, a zero byte and
// the model, modulo 1,000,000.
std::uint32_t claude_desktop_route_code(std::string_view key, std::string_view model);

// The route name of a member model for the tool (`model` is the base id, without "[1m]").
std::string stack_model_route_name(models::AppType app, std::string_view key,
                                   std::string_view model, bool one_m);

using mode::parse_stack_model_route;
using mode::ParsedStackRoute;


enum class StackRouteRejection : std::uint8_t {
  StackOff,
  UnknownName,
  RemovedMember,
  DeletedProvider,
  DifferentProtocol,
};
// The text the proxy answers for a rejected route name (both placeholders hold the name).
std::string stack_route_rejection_message(StackRouteRejection kind, std::string_view name);

// ---- the proxy route --------------------------------------------------------------------------

// "无效的应用类型: {}" for an unknown id, "{} 不支持本地路由" for a tool without local routing.
std::expected<models::AppType, std::string> parse_app_for_proxy_route(std::string_view text);

using RouteResult = services::provider::RouteSwitchOutcome;
// {"kind": "remembered"|"route"|"stack", "clientConfigChanged": bool}
json::Value route_result_json(const RouteResult& result);

// Moves the route of a tool in proxy mode to the provider: adopts it into an enabled stack when
// it may join, publishes the mode state (detached) or rewrites the client through the takeover
// writer (attached), and points the running server's active target at it. The caller holds the
// tool's switch lock. Failures are display texts.
awaitable<std::expected<RouteResult, std::string>> move_proxy_route(
    services::AppContext& ctx, models::AppType app, const models::Provider& provider);
// The same from a synchronous caller (the provider service's worker thread): blocks until done.
std::expected<RouteResult, std::string> route_app_to_provider(services::AppContext& ctx,
                                                              models::AppType app,
                                                              const models::Provider& provider);

// After the provider service changed a card: a tool in proxy mode routed to it, or stacking it,
// gets its client rewritten for the edit. Blocks the calling worker thread.
std::optional<std::string> refresh_route_after_provider_edit(services::AppContext& ctx,
                                                             models::AppType app,
                                                             const models::Provider& provider);

// The body of the command `set_proxy_route`: takes the tool's switch lock itself.
awaitable<std::expected<RouteResult, std::string>> set_proxy_route(services::AppContext& ctx,
                                                                   std::string app_type,
                                                                   std::string provider_id);

// Fills the provider service's route and stack slots (route switch, refresh after an edit, stack
// removal before a delete, stack reorder) with this controller's operations on `ctx`.
void bind_route_and_stack_hooks(const std::shared_ptr<services::AppContext>& ctx);

}  // namespace tallowby::takeover
