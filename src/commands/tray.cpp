#include "commands/tray.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "database/dao/proxy_config.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/app_context.hpp"
#include "settings/app_paths.hpp"
#include "services/tray/badge.hpp"
#include "services/tray/entries.hpp"
#include "services/tray/gather.hpp"
#include "services/tray/menu_json.hpp"
#include "services/tray/panel_texts.hpp"
#include "services/tray/runtime.hpp"
#include "services/proxy/service.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/updates/update_service.hpp"
#include "takeover/startup.hpp"
#include "settings/settings_store.hpp"
#include "settings/ui_language.hpp"
#include "shell/application.hpp"
#include "shell/tray.hpp"
#include "shell/tray_compat.hpp"

namespace tallowby::commands {

namespace {

constexpr std::string_view kTrayTarget = "tallowby_lib::tray";
constexpr std::string_view kTrayId = "tallowby";
constexpr std::string_view kTrayTooltip = "Quillmark Tallowby";
constexpr auto kTitleRefreshDelay = std::chrono::milliseconds(50);

awaitable<void> refresh_title_later(std::shared_ptr<shell::Application> app,
                                    std::shared_ptr<services::tray::TrayRuntime> tray) {
  runtime::asio::steady_timer timer(co_await runtime::asio::this_coro::executor,
                                    kTitleRefreshDelay);
  co_await timer.async_wait(runtime::asio::use_awaitable);
  tray->title_refresh_pending.store(false, std::memory_order_release);
  runtime::asio::post(app->runtime().blocking_pool(),
                      [app] { refresh_tray_submenu_titles(app.get()); });
}

services::tray::TrayTexts texts_for(const settings::AppSettings& settings) {
  return services::tray::tray_texts(
      services::tray::tray_language_of_setting(settings.language),
      settings.quota_display == "used");
}

// The start-up recovery's reconnect failures, taken once after it finished.
void take_startup_reconnects(services::tray::TrayRuntime& tray) {
  if (tray.notices.startup_ready() || !takeover::startup_task_finished()) {
    return;
  }
  std::vector<std::pair<models::AppType, services::tray::ReconnectMode>> failures;
  for (const auto& [app, stack] : takeover::startup_tray_notices()) {
    failures.emplace_back(app, stack ? services::tray::ReconnectMode::Aggregation
                                     : services::tray::ReconnectMode::Routing);
  }
  tray.notices.report_startup_reconnects(std::move(failures));
}

Result<services::tray::TrayModel> compute_model(shell::Application& app,
                                               services::AppContext& context,
                                               services::tray::TrayRuntime& tray,
                                               const settings::AppSettings& settings,
                                               const services::tray::TrayTexts& texts,
                                               std::optional<std::string>* xai_default = nullptr) {
  take_startup_reconnects(tray);
  std::optional<bool> running;
  if (context.proxy_service) {
    running = context.proxy_service->try_is_running();
  }
  std::optional<std::string> update_version;
  if (auto updates = app.state<services::updates::UpdateService>()) {
    if (auto ready = updates->ready_update_version()) {
      update_version = ready->version;
    }
  }
  services::tray::TrayAccountLabels labels = services::tray::load_tray_account_labels(
      settings::app_config_dir(), context.agy_account_snapshot.get());
  if (xai_default != nullptr) {
    *xai_default = labels.xai.default_account_id;
  }
  return services::tray::compute_tray_model({.db = context.db,
                                             .home = live::home_app_dir(),
                                             .app_order = settings.app_order,
                                             .visible_apps = settings.visible_apps,
                                             .notices = tray.notices,
                                             .proxy_running = running,
                                             .show_profile_switcher = settings.show_profile_switcher,
                                             .usage_cache = context.usage_cache.get(),
                                             .texts = &texts,
                                             .update_version = std::move(update_version),
                                             .account_labels = std::move(labels)});
}

std::string tooltip_for(const services::tray::TrayTexts& texts,
                        const services::tray::TrayModel& model) {
  if (model.problems.empty()) {
    return std::string(kTrayTooltip);
  }
  const std::string problem = services::tray::tray_problem_text(texts, model.problems.front());
  return services::tray::truncate_with_ellipsis(
      services::tray::fill_tray_template(texts[services::tray::kTooltipProblem],
                                         {{"problem", problem}}),
      100);
}

// The plain icon, or a copy with the attention dot; redrawn only when the flag changes.
void set_problem_badge(shell::TrayIcon& icon, bool problem) {
  if (icon.problem == problem) {
    return;
  }
  icon.problem = problem;
  if (!problem) {
    icon.image.clear();
    icon.image_width = icon.image_height = 0;
    return;
  }
  const shell::IconImage& plain = shell::default_window_icon();
  icon.image = plain.rgba;
  icon.image_width = plain.width;
  icon.image_height = plain.height;
  services::tray::draw_tray_badge(icon.image, icon.image_width, icon.image_height);
}

void tell_panel(shell::Application& app, const services::tray::TrayRuntime& tray) {
  if (tray.notify_panel_changed) {
    tray.notify_panel_changed(app);
  }
}

}  // namespace

Result<TrayModelNow> current_tray_model(shell::Application& app) {
  auto context = app.state<services::AppContext>();
  auto tray = app.state<services::tray::TrayRuntime>();
  if (!context || !tray) {
    return fail(AppError::message("托盘状态未初始化 (the tray is not set up yet)"));
  }
  const settings::AppSettings settings = settings::settings_snapshot();
  TrayModelNow now{.texts = texts_for(settings)};
  now.model = TRY(compute_model(app, *context, *tray, settings, now.texts, &now.xai_default));
  return now;
}

bool rebuild_tray_menu(shell::Application* app) {
  if (app == nullptr) {
    return false;
  }
  auto context = app->state<services::AppContext>();
  auto tray = app->state<services::tray::TrayRuntime>();
  auto icons = app->state<shell::TrayRegistry>();
  if (!tray) {
    return false;
  }
  if (!context) {
    tell_panel(*app, *tray);
    return false;
  }
  const std::uint64_t ticket = tray->rebuilds.begin();
  const settings::AppSettings settings = settings::settings_snapshot();
  const services::tray::TrayTexts texts = texts_for(settings);
  auto model = compute_model(*app, *context, *tray, settings, texts);
  if (!model) {
    TLOG_ERROR(kTrayTarget, "{}: {}",
               settings.native_tray_menu ? "创建托盘菜单失败" : "更新托盘状态失败",
               model.error().display());
    tell_panel(*app, *tray);
    return false;
  }
  const bool lightweight = tray->lightweight_active && tray->lightweight_active();
  const auto items = services::tray::lay_out_tray_menu(
      texts, *model,
      {.lightweight_mode = lightweight, .website_configured = !tray->website_url.empty()},
      std::chrono::system_clock::now());
  const std::string tooltip = tooltip_for(texts, *model);
  const bool problem = !model->problems.empty();
  // Without a tray host the logical icon keeps the menu (in native-menu mode) and the tooltip.
  tray->rebuilds.install(ticket, [&] {
    if (icons) {
      icons->update(kTrayId, [&](shell::TrayIcon& icon) {
        if (settings.native_tray_menu) {
          auto menu = std::make_shared<const json::Value>(services::tray::tray_menu_json(items));
          icon.menu = *menu;
          icon.open_panel_text.clear();
          shell::remember_tray_menu(std::move(menu));
        } else {
          icon.open_panel_text = std::string(
              services::tray::panel_texts_for(settings::effective_ui_language()).get("openPanel"));
        }
        icon.tooltip = tooltip;
        set_problem_badge(icon, problem);
      });
    }
    tray->signature.store(services::tray::menu_signature(*model));
  });
  tell_panel(*app, *tray);
  return true;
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
  const settings::AppSettings settings = settings::settings_snapshot();
  const services::tray::TrayTexts texts = texts_for(settings);
  auto model = compute_model(*app, *context, *tray, settings, texts);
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

json::Value provider_switch_payload(services::AppContext& context, models::AppType app,
                                    std::string provider_id) {
  json::Value out = json::Value::object();
  out["appType"] = std::string(models::app_type_id(app));
  out["proxyEnabled"] = mode::is_proxy_mode(live::home_app_dir(), app);
  out["autoFailoverEnabled"] = database::dao::get_proxy_switches(context.db, app).second;
  out["providerId"] = std::move(provider_id);
  return out;
}

void set_tray_left_click_behavior(shell::Application* app) {
  if (app == nullptr) {
    return;
  }
  if (auto icons = app->state<shell::TrayRegistry>()) {
    const bool native = settings::settings_snapshot().native_tray_menu;
    auto tray = app->state<services::tray::TrayRuntime>();
    if (native && tray && tray->hide_panel) {
      tray->hide_panel(*app);
    }
    icons->update(kTrayId, [&](shell::TrayIcon& icon) {
      // Panel mode takes the menu away, so that a later title refresh finds nothing to touch.
      if (!native) {
        icon.menu.reset();
      }
      icon.menu_on_left_click = false;
    });
  }
  rebuild_tray_menu(app);
}

bool schedule_tray_title_refresh(shell::Application* app) {
  auto tray = app ? app->state<services::tray::TrayRuntime>() : nullptr;
  if (!tray || tray->title_refresh_pending.exchange(true)) {
    return false;
  }
  app->runtime().spawn(refresh_title_later(app->shared_from_this(), std::move(tray)));
  return true;
}

void refresh_tray_submenu_titles(shell::Application* app) {
  auto context = app ? app->state<services::AppContext>() : nullptr;
  auto tray = app ? app->state<services::tray::TrayRuntime>() : nullptr;
  auto icons = app ? app->state<shell::TrayRegistry>() : nullptr;
  if (tray) {
    tell_panel(*app, *tray);
  }
  const settings::AppSettings settings = settings::settings_snapshot();
  if (!context || !tray || !icons || !settings.native_tray_menu) {
    return;
  }
  const services::tray::TrayTexts texts = texts_for(settings);
  auto model = compute_model(*app, *context, *tray, settings, texts);
  if (!model) {
    return;
  }
  icons->update(kTrayId, [&](shell::TrayIcon& icon) {
    if (!icon.menu || !icon.menu->is_array()) {
      return;
    }
    for (const auto& entry : model->apps) {
      const std::string id = "submenu_" + std::string(models::app_type_id(entry.app));
      for (auto& item : *icon.menu) {
        if (item.is_object() && item.value("id", "") == id) {
          item["text"] = services::tray::tray_app_title(texts, entry);
        }
      }
    }
  });
  tray->titles_refreshed.fetch_add(1);
}

awaitable<Result<bool>> update_tray_menu(const CommandContext& ctx,
                                         std::shared_ptr<services::AppContext> /*state*/) {
  const bool native = settings::settings_snapshot().native_tray_menu;
  const bool built = rebuild_tray_menu(ctx.app.get());
  auto tray = ctx.app ? ctx.app->state<shell::TrayRegistry>() : nullptr;
  const bool has_icon = tray != nullptr && tray->get(kTrayId).has_value();
  // A native menu that could not be built leaves the tray as it was: not shown, so false.
  co_return has_icon && (built || !native);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_tray_menu, "state");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::tray_app_page_seen, "appType");
