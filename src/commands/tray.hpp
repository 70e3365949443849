#pragma once
// The tray's entry points the commands call after changing what the tray shows: the full
// rebuild, the debounced refresh of the tools' submenu titles, the refresh that rebuilds only
// on a changed menu signature, and the switch between the native menu and the quick panel.

#include <memory>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "services/tray/model.hpp"
#include "services/tray/texts.hpp"

namespace tallowby::shell {
class Application;
}

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// The tray model as the menu is built from it, with its texts (the language and quota display
// of the settings) and the xAI default account an unbound xAI card reads its quota from.
struct TrayModelNow {
  services::tray::TrayTexts texts;
  services::tray::TrayModel model;
  std::optional<std::string> xai_default;
};
Result<TrayModelNow> current_tray_model(shell::Application& app);

// Rebuilds the tray menu from the current providers, then tells the quick panel its data may
// have changed. A null handle does nothing. False when the menu could not be built (logged:
// "创建托盘菜单失败: {}" in native-menu mode) or there is no tray yet.
bool rebuild_tray_menu(shell::Application* app);

// {"appType", "proxyEnabled", "autoFailoverEnabled", "providerId"}: the payload of
// "provider-switched" and "proxy-flags-changed".
json::Value provider_switch_payload(services::AppContext& context, models::AppType app,
                                    std::string provider_id);

// Applies `nativeTrayMenu` to the tray icon (panel mode removes the menu; the left button never
// opens it), then rebuilds.
void set_tray_left_click_behavior(shell::Application* app);

// Asks for a refresh of the tray title 50 ms from now; requests made while one is pending join
// it, so a burst of changes refreshes once. Returns whether this call scheduled the refresh.
bool schedule_tray_title_refresh(shell::Application* app);

// Sets the titles of the tools' submenus of the installed menu from a fresh model (native-menu
// mode only); the menu's structure waits for the next rebuild.
void refresh_tray_submenu_titles(shell::Application* app);

// Recomputes the tray model and rebuilds the menu only when what its structure depends on
// changed since the last build. Answers whether it rebuilt.
bool refresh_tray_if_changed(shell::Application* app);
// The same on a blocking worker; returns at once.
void schedule_tray_menu_refresh(shell::Application* app);

// `tray_app_page_seen`: the interface showed the tool's page; its tray problems are cleared and
// the menu refreshed when that removed any. An id that names no tool is ignored.
Status tray_app_page_seen(const CommandContext& ctx, std::string app_type);

// `update_tray_menu`: rebuilds the tray and answers whether the tray icon "tallowby" exists.
awaitable<Result<bool>> update_tray_menu(const CommandContext& ctx,
                                         std::shared_ptr<services::AppContext> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_tray_menu, "state");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::tray_app_page_seen, "appType");
