#include "app/mode_commands.hpp"

#include <fmt/format.h>

#include "commands/frame.hpp"
#include "core/runtime.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "services/app_context.hpp"
#include "services/proxy/service.hpp"
#include "takeover/writer.hpp"

namespace tallowby::app {

AppModeSources app_mode_sources(const services::AppContext& context) {
  const mode::Path home = takeover::mode_home(context);
  database::Database db = context.db;
  AppModeSources sources;
  sources.mode_state = [home](models::AppType app) {
    const mode::ModeState state = mode::app_mode_state(home, app);
    AppModeState out;
    if (state.mode) {
      out.mode = *state.mode == mode::Mode::Proxy ? RoutingMode::Proxy : RoutingMode::Direct;
    }
    out.attached = state.attached;
    out.proxy_route = state.proxy_route;
    return out;
  };
  sources.stack_enabled = [home](models::AppType app) -> Result<bool> {
    auto stack = mode::app_stack_state(home, app);
    if (!stack) {
      return fail(AppError::message(stack.error()));
    }
    return stack->enabled;
  };
  sources.effective_current_provider = [db](models::AppType app) {
    return mode::effective_current_provider_id(db, app);
  };
  return sources;
}

awaitable<Result<AppModeView>> get_app_mode(std::shared_ptr<services::AppContext> state,
                                            std::string app_type) {
  auto parsed = models::parse_app_type(app_type);
  if (!parsed) {
    co_return fail(AppError::message(fmt::format("无效的应用类型: {}", parsed.error().display())));
  }
  const models::AppType app = *parsed;
  if (!models::app_type_info(app).supports_local_routing) {
    co_return fail(AppError::message(takeover::unsupported_text(app)));
  }
  const services::AppContext& context = *state;
  auto job = runtime::erased_job([&context, app]() -> Result<AppModeView> {
    auto view = app_mode_view(app, app_mode_sources(context));
    if (!view) {
      return fail(AppError::message(std::move(view.error())));
    }
    return std::move(*view);
  });
  auto run = runtime::blocking(std::move(job));
  auto outcome = co_await std::move(run);
  if (!outcome) {
    co_return fail(
        AppError::message(fmt::format("读取应用模式任务失败: {}", outcome.error().display())));
  }
  co_return std::move(*outcome);
}

}  // namespace tallowby::app

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::app::get_app_mode, "state", "appType");
