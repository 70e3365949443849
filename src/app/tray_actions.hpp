#pragma once
// What a click in the tray does: the menu's entry ids decoded and carried out (quit, the main
// window, lightweight mode, the website, an update, navigation of the main window, a provider
// switch, a project applied or cleared), and the tray icon's own pointer events (the left button
// shows the main window; hovering refreshes the model at most once a second; a click or hover
// starts the usage refresh, at most once every 10 seconds). Switches and projects run on blocking
// workers and end in a tray rebuild.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/tray_panel_geometry.hpp"
#include "core/async.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "services/tray/events.hpp"
#include "services/tray/model.hpp"

namespace tallowby::shell {
class Application;
}
namespace tallowby::services {
struct AppContext;
}

namespace tallowby::app {

inline constexpr std::string_view kTrayLogTarget = "tallowby_lib::tray";

// Logs the id, decodes it and acts; returns at once (long work runs elsewhere).
void handle_tray_menu_event(shell::Application& app, std::string_view id);

// Clears the named tool's tray problems, stores the request for the interface ("tray-navigate"),
// brings the main window up and rebuilds the tray. A request without app or section only shows
// the main window.
void request_tray_navigation(shell::Application& app, services::tray::TrayNavigation navigation);

// How the main window's page is reached: the interface views connected to the bridge, and a
// fresh one-time address of the main page. Managed on the application once the bridge runs.
struct MainViewOpener {
  std::function<std::size_t()> view_count;
  std::function<std::string()> fresh_url;
};

// With no view connected (`view_count` 0), the page's fresh address goes to the desktop's
// browser when there is a display; without one that is only logged (never the address itself).
// `failure_line` formats the opener's error.
void open_page_when_no_view(const std::function<std::size_t()>& view_count,
                            const std::function<std::string()>& fresh_url,
                            std::string_view failure_line);

// The main window shown and focused; in lightweight mode it is built again first. With no view
// of the interface connected, a fresh address of the main page goes to the desktop's browser
// when there is a display; without one that is only logged (never the address itself).
void show_or_restore_main_window(shell::Application& app);

struct TraySwitchOutcome {
  enum class Kind : std::uint8_t { Switched, NoChange, NeedsRoute };
  Kind kind = Kind::NoChange;
  std::string provider_name;  // Switched
  services::tray::TrayRouteState route = services::tray::TrayRouteState::Direct;
};

// The decision and the switch itself (blocking): an additive tool gets the provider added unless
// its configuration lists it already; a tool with failover on is never switched; a direct-mode
// provider that needs the routing service answers NeedsRoute.
Result<TraySwitchOutcome> tray_switch_provider(services::AppContext& context, models::AppType app,
                                               const std::string& provider_id);
// The whole job: the switch, then feedback, events, problems and a tray rebuild.
void tray_switch_worker(shell::Application& app, models::AppType tool, const std::string& provider_id);

// "proxy-flags-changed", then "provider-switched".
void emit_tray_switch_events(shell::Application& app, services::AppContext& context,
                             models::AppType tool, const std::string& provider_id);

// The project jobs, under the project lock.
void apply_project_from_tray(shell::Application& app, const std::string& project_id,
                             const std::string& scope);
void clear_project_from_tray(shell::Application& app, const std::string& scope);

struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool released = true;  // a click's button state: up
  // The icon's rectangle in physical screen pixels (a 1 × 1 one at the pointer when the
  // desktop only reports a point).
  PanelScreenRect icon{};
};

void handle_tray_icon_event(shell::Application& app, const TrayIconEvent& event);

// The usage refresh behind a click or hover: the current provider of every listed tool whose
// quota source is due is queried (each job stores into the usage cache and refreshes the titles).
awaitable<void> refresh_tray_usage(std::shared_ptr<shell::Application> app);
// The panel's refresh, each time it is shown: the pass above, then every listed tool's providers
// whose own usage query is due by their interval (`autoQueryInterval`, five minutes for a
// built-in query), each queried at most once per interval.
awaitable<void> refresh_tray_panel_usage(std::shared_ptr<shell::Application> app);

}  // namespace tallowby::app
