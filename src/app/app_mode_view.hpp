#pragma once
// The interface's view of a tool's routing mode (command `get_app_mode`): direct, route or
// stack, whether the proxy is attached, and which providers the route and the direct
// configuration point at. The command passes the routing-mode controller's states in as
// `AppModeSources` (empty members keep their fallbacks) and runs `app_mode_view` on a blocking
// worker.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"

namespace tallowby::app {

enum class RoutingMode { Direct, Proxy };

// A tool's mode state as the mode controller keeps it.
struct AppModeState {
  std::optional<RoutingMode> mode;  // absent: never switched
  bool attached = false;
  std::optional<std::string> proxy_route;  // provider the proxy route points at
};

// What the view reads. Unset members fall back to: mode state direct and detached, stack off,
// and the current provider kept in the settings.
struct AppModeSources {
  // Never fails: an unreadable state is reported as the default (direct) state.
  std::function<AppModeState(models::AppType)> mode_state;
  // Whether the tool's stack state is enabled; read only for tools with stack support.
  std::function<Result<bool>(models::AppType)> stack_enabled;
  // The tool's effective current provider (settings reconciled with the database).
  std::function<Result<std::optional<std::string>>(models::AppType)> effective_current_provider;
};

struct AppModeView {
  std::string mode;  // "direct", "route" or "stack"
  bool attached = false;
  std::optional<std::string> route_provider_id;
  std::optional<std::string> direct_provider_id;

  // {"mode", "attached", "routeProviderId", "directProviderId"}, absent ids as null.
  json::Value to_json() const;
  friend bool operator==(const AppModeView&, const AppModeView&) = default;
};

// Failures are message texts, in step order: "{id} 不支持本地路由" for a tool without local
// routing, then the stack-state read error, then the current-provider error.
std::expected<AppModeView, std::string> app_mode_view(models::AppType app,
                                                      const AppModeSources& sources);

}  // namespace tallowby::app
