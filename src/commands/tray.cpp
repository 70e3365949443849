#include "commands/tray.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/app_context.hpp"
#include "shell/application.hpp"
#include "shell/tray.hpp"

namespace tallowby::commands {

namespace {

constexpr std::string_view kTrayTarget = "tallowby_lib::tray";
constexpr std::string_view kTrayId = "tallowby";
constexpr auto kTitleRefreshDelay = std::chrono::milliseconds(50);

std::atomic<bool>& title_refresh_pending() {
  static std::atomic<bool> pending{false};
  return pending;
}

awaitable<void> refresh_title_later() {
  runtime::asio::steady_timer timer(co_await runtime::asio::this_coro::executor,
                                    kTitleRefreshDelay);
  co_await timer.async_wait(runtime::asio::use_awaitable);
  title_refresh_pending().store(false);
  TLOG_DEBUG(kTrayTarget, "托盘标题刷新 (tray title refresh: nothing to draw yet)");
}

}  // namespace

void rebuild_tray_menu(shell::Application* app) {
  if (app == nullptr) {
    return;
  }
  TLOG_DEBUG(kTrayTarget, "托盘菜单重建 (tray menu rebuild: no menu builder yet)");
}

bool schedule_tray_title_refresh(shell::Application* app) {
  if (app == nullptr || title_refresh_pending().exchange(true)) {
    return false;
  }
  app->runtime().spawn(refresh_title_later());
  return true;
}

awaitable<Result<bool>> update_tray_menu(const CommandContext& ctx,
                                         std::shared_ptr<services::AppContext> /*state*/) {
  rebuild_tray_menu(ctx.app.get());
  auto tray = ctx.app ? ctx.app->state<shell::TrayRegistry>() : nullptr;
  co_return tray != nullptr && tray->get(kTrayId).has_value();
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_tray_menu, "state");
