#include "app/app_mode_view.hpp"

#include <fmt/format.h>

#include <mutex>

#include "settings/settings_store.hpp"

namespace tallowby::app {

namespace {

std::expected<void, std::string> require_local_routing(models::AppType app) {
  if (!models::app_type_info(app).supports_local_routing) {
    return std::unexpected(fmt::format("{} 不支持本地路由", models::app_type_id(app)));
  }
  return {};
}

}  // namespace

json::Value AppModeView::to_json() const {
  json::Value out = json::Value::object();
  out["mode"] = mode;
  out["attached"] = attached;
  out["routeProviderId"] = route_provider_id ? json::Value(*route_provider_id) : json::Value();
  out["directProviderId"] = direct_provider_id ? json::Value(*direct_provider_id) : json::Value();
  return out;
}

std::expected<AppModeView, std::string> app_mode_view(models::AppType app,
                                                      const AppModeSources& sources) {
  if (auto allowed = require_local_routing(app); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  const AppModeState state = sources.mode_state ? sources.mode_state(app) : AppModeState{};

  std::string mode = "direct";
  if (state.mode == RoutingMode::Proxy) {
    mode = "route";
    if (models::app_type_info(app).supports_stack) {
      Result<bool> stack = sources.stack_enabled ? sources.stack_enabled(app) : Result<bool>(false);
      if (!stack) {
        return std::unexpected(app_error_into_string(std::move(stack.error())));
      }
      if (*stack) {
        mode = "stack";
      }
    }
  }

  Result<std::optional<std::string>> current =
      sources.effective_current_provider
          ? sources.effective_current_provider(app)
          : Result<std::optional<std::string>>(
                settings::current_provider_setting(models::app_type_id(app)));
  if (!current) {
    return std::unexpected(app_error_into_string(std::move(current.error())));
  }

  AppModeView view;
  view.mode = std::move(mode);
  view.attached = state.attached;
  view.route_provider_id = state.proxy_route;
  view.direct_provider_id = std::move(*current);
  return view;
}

}  // namespace tallowby::app
