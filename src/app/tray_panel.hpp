#pragma once
// The tray quick panel: the logical window "tray-panel" (built on first open, hidden on focus
// loss and on close, destroyed after a hide in lightweight mode), its shows at the tray icon or
// the cursor, the page's layout reports that size, clip and reveal it, the throttled change
// notices, and the five commands its page calls.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray_panel_geometry.hpp"
#include "commands/handler.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/tray_layout.hpp"

namespace tallowby::shell {
class Application;
class Window;
struct WindowEvent;
}  // namespace tallowby::shell
namespace tallowby::services {
struct AppContext;
}


namespace tallowby::app {

inline constexpr std::string_view kTrayPanelLogTarget = "tallowby_lib::tray_panel";

// What the panel needs of its surroundings; managed on the application (absent: the display
// layer's monitors and no page opened).
struct TrayPanelHooks {
  // The monitors; an empty list stands for one 1920 × 1080 monitor at scale 1.
  std::function<std::vector<PanelMonitor>()> monitors;
  // Views of the panel's page connected, and a fresh one-time address of that page.
  std::function<std::size_t()> view_count;
  std::function<std::string()> fresh_url;
};

// Wires the tray's refresh to the panel (change notices, the hide when the native menu takes
// over). Called once the tray's runtime state exists.
void connect_tray_panel(shell::Application& app);

// The window, built with the panel's attributes when absent.
std::shared_ptr<shell::Window> ensure_panel_window(shell::Application& app);

// The panel window's events: focus loss hides it (and remembers when), close only hides it.
void handle_panel_window_event(shell::Application& app, shell::Window& window,
                               shell::WindowEvent& event);

// The tray icon's right click in panel mode: hides an open panel, else (unless a focus-loss
// hide happened under 300 ms ago) shows it at the icon's rectangle (physical pixels).
void toggle_panel_at_icon(
    shell::Application& app, const PanelScreenRect& icon,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// "panel:open": shows the panel at the mouse cursor, with no visibility or 300 ms test.
void show_panel_at_cursor(shell::Application& app);

// Computes, stores and sends a placement for the anchor (physical pixels).
void show_panel(shell::Application& app, shell::Window& panel, const PanelScreenRect& anchor);

void hide_panel_window(shell::Application& app, shell::Window& panel);
// Hides the panel when its window exists.
void hide_tray_panel(shell::Application& app);
bool panel_is_open(shell::Application& app);

// At most one "tray-panel-changed" per 250 ms while the panel is open, with one trailing.
void notify_panel_changed(shell::Application& app);

// The page's layout report for the current show: theme, bounds, region, reveal.
void apply_panel_layout(shell::Application& app, const models::PanelLayout& layout);

// The commands.
awaitable<Result<json::Value>> tray_panel_state(const commands::CommandContext& ctx,
                                                std::shared_ptr<services::AppContext> state);
awaitable<Status> tray_panel_action(const commands::CommandContext& ctx, std::string id);
Status tray_panel_hide(const commands::CommandContext& ctx);
Result<json::Value> tray_panel_placement(const commands::CommandContext& ctx);
Status tray_panel_layout(const commands::CommandContext& ctx, models::PanelLayout layout);

}  // namespace tallowby::app

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::tray_panel_state, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::app::tray_panel_action, "id");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::app::tray_panel_hide);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::app::tray_panel_placement);
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::app::tray_panel_layout, "layout");
