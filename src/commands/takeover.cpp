#include "commands/takeover.hpp"


#include "commands/frame.hpp"
#include "commands/proxy_settings.hpp"
#include "services/app_context.hpp"
#include "takeover/batch.hpp"
#include "takeover/entry.hpp"

namespace tallowby::commands {

awaitable<Status> set_proxy_takeover_for_app(std::shared_ptr<services::AppContext> state,
                                             std::string app_type, bool enabled,
                                             std::optional<bool> stack,
                                             std::optional<std::string> route) {
  auto app = parse_app_for_proxy_route(app_type);
  if (!app) {
    co_return fail(std::move(app.error()));
  }
  if (enabled) {
    auto enter = takeover::enter_mode(*state, *app, stack.value_or(false), std::move(route), state);
    co_return co_await std::move(enter);
  }
  auto exit = takeover::exit_mode(*state, *app);
  co_return co_await std::move(exit);
}

awaitable<Status> stop_proxy_with_restore(std::shared_ptr<services::AppContext> state) {
  auto stop = takeover::stop_proxy_with_restore(*state);
  co_return co_await std::move(stop);
}

awaitable<Result<std::vector<std::string>>> exit_proxy_apps_in_mode(
    std::shared_ptr<services::AppContext> state, bool stack) {
  auto exit = takeover::exit_proxy_apps_in_mode(*state, stack);
  co_return co_await std::move(exit);
}

awaitable<Status> set_auto_failover_enabled(std::shared_ptr<services::AppContext> state,
                                            std::string app_type, bool enabled) {
  const models::AppType app = CO_TRY(parse_app_for_failover(app_type));
  auto set =
      takeover::set_auto_failover_enabled(*state, std::string(models::app_type_id(app)), enabled);
  co_return co_await std::move(set);
}

Result<std::vector<takeover::StartupAttachFailure>> take_startup_attach_failures() {
  return takeover::take_startup_attach_failures();
}

Result<std::optional<json::Value>> take_tray_navigation() {
  return takeover::take_tray_navigation_state();
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_proxy_takeover_for_app, "state",
                                 "appType", "enabled", "stack", "route");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::stop_proxy_with_restore, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::exit_proxy_apps_in_mode, "state", "stack");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_auto_failover_enabled, "state", "appType",
                                 "enabled");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::take_startup_attach_failures);
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::take_tray_navigation);
