#include "commands/tray.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/paths.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/app_context.hpp"
#include "services/tray/entries.hpp"
#include "services/tray/gather.hpp"
#include "services/tray/menu_json.hpp"
#include "services/tray/runtime.hpp"
#include "settings/settings_store.hpp"
#include "shell/application.hpp"
#include "shell/tray.hpp"

namespace tallowby::commands {

namespace {

constexpr std::string_view kTrayTarget = "tallowby_lib::tray";
constexpr std::string_view kTrayId = "tallowby";
constexpr std::string_view kTrayTooltip = "Quillmark Tallowby";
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

Result<services::tray::TrayModel> compute_model(services::AppContext& context,
                                               services::tray::TrayRuntime& tray,
                                               const settings::AppSettings& settings) {
  return services::tray::compute_tray_model({.db = context.db,
                                             .home = core::get_home_dir(),
                                             .app_order = settings.app_order,
                                             .visible_apps = settings.visible_apps,
                                             .notices = tray.notices});
}

}  // namespace

void rebuild_tray_menu(shell::Application* app) {
  if (app == nullptr) {
    return;
  }
  auto context = app->state<services::AppContext>();
  auto tray = app->state<services::tray::TrayRuntime>();
  auto icons = app->state<shell::TrayRegistry>();
  if (!context || !tray) {
    return;
  }
  const std::uint64_t ticket = tray->rebuilds.begin();
  const settings::AppSettings settings = settings::settings_snapshot();
  const services::tray::TrayTexts texts = services::tray::tray_texts(
      services::tray::tray_language_for(settings.language.value_or("")),
      settings.quota_display == "used");
  auto model = services::tray::compute_tray_model({.db = context->db,
                                                   .home = core::get_home_dir(),
                                                   .app_order = settings.app_order,
                                                   .visible_apps = settings.visible_apps,
                                                   .notices = tray->notices});
  if (!model) {
    TLOG_ERROR(kTrayTarget, "创建托盘菜单失败: {}", model.error().display());
    return;
  }
  const auto items = services::tray::lay_out_tray_menu(
      texts, *model, {.lightweight_mode = false, .website_configured = false},
      std::chrono::system_clock::now());
  std::string tooltip(kTrayTooltip);
  if (!model->problems.empty()) {
    const std::string problem = services::tray::tray_problem_text(texts, model->problems.front());
    tooltip = services::tray::fill_tray_template(texts[services::tray::kTooltipProblem],
                                                 {{"problem", problem}});
  }
  // Without a tray host the logical icon keeps the menu (in native-menu mode) and the tooltip.
  tray->rebuilds.install(ticket, [&] {
    if (icons) {
      if (settings.native_tray_menu) {
        icons->set_menu(kTrayId, services::tray::tray_menu_json(items));
      }
      icons->set_tooltip(kTrayId, tooltip);
    }
    tray->signature.store(services::tray::menu_signature(*model));
  });
}

bool refresh_tray_if_changed(shell::Application* app) {
  if (app == nullptr) {
    return false;
  }
  auto context = app->state<services::AppContext>();
  auto tray = app->state<services::tray::TrayRuntime>();
  if (!context || !tray) {
    return false;
  }
  auto model = compute_model(*context, *tray, settings::settings_snapshot());
  if (!model) {
    TLOG_ERROR(kTrayTarget, "更新托盘状态失败: {}", model.error().display());
    return false;
  }
  if (!tray->signature.changed(services::tray::menu_signature(*model))) {
    return false;
  }
  rebuild_tray_menu(app);
  return true;
}

void schedule_tray_menu_refresh(shell::Application* app) {
  if (app == nullptr) {
    return;
  }
  runtime::asio::post(app->runtime().blocking_pool(),
                      [handle = app->shared_from_this()] { refresh_tray_if_changed(handle.get()); });
}

Status tray_app_page_seen(const CommandContext& ctx, std::string app_type) {
  auto app = models::parse_app_type(app_type);
  auto tray = ctx.app ? ctx.app->state<services::tray::TrayRuntime>() : nullptr;
  if (!app || !tray) {
    return {};
  }
  if (tray->notices.clear_problems_for_app(*app)) {
    schedule_tray_menu_refresh(ctx.app.get());
  }
  return {};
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
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::tray_app_page_seen, "appType");
