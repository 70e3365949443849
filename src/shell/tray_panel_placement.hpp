#pragma once
// The tray quick panel's shared state (one per application, kept for its life), its placement
// query, its reveal step and its release in lightweight mode. The tray module writes the state
// when it shows, lays out and hides the panel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.hpp"

namespace tallowby::shell {

class Application;
class Window;

// Where the page's layout is anchored: the main card's left edge, the anchor line (both logical
// screen pixels) and the monitor's scale factor.
struct PanelAnchor {
  double x = 0;
  double line = 0;
  double scale = 1;
};

// A window rectangle in logical screen pixels.
struct PanelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const PanelRect&, const PanelRect&) = default;
};

enum class PanelTheme : std::uint8_t { System, Light, Dark };

struct PanelState {
  using Clock = std::chrono::steady_clock;

  // A placement went to the page and the window has not been revealed yet.
  std::atomic<bool> show_pending{false};
  // The number of the latest show; only grows.
  std::atomic<std::uint64_t> seq{0};

  std::mutex placement_mu;  // guards placement and anchor
  std::optional<json::Value> placement;  // the latest placement, as the page receives it
  PanelAnchor anchor;

  std::mutex rect_mu;  // guards applied_rect
  std::optional<PanelRect> applied_rect;

  std::mutex theme_mu;  // guards theme
  std::optional<PanelTheme> theme;  // none: nothing applied since the window was built

  std::mutex focus_mu;  // guards focus_hide_at
  std::optional<Clock::time_point> focus_hide_at;  // the last hide on focus loss

  std::mutex change_mu;  // guards last_change and change_scheduled
  std::optional<Clock::time_point> last_change;  // the last "tray-panel-changed"
  bool change_scheduled = false;  // a delayed one is on its way
};

// The application's panel state, made on first use.
PanelState& panel_state(Application& app);

// The stored placement while the panel is visible or a show is pending, else none.
std::optional<json::Value> current_panel_placement(bool panel_visible, PanelState& state);
std::optional<json::Value> current_panel_placement(Application& app);

// Consumes the pending flag; when it was set, shows and focuses the window (errors
// dropped). Returns whether the window was revealed.
bool reveal_pending_panel(Window& panel, PanelState& state);

// Destroys the "tray-panel" window when lightweight mode is on, no show is pending and
// it is not visible. Runs on the main executor.
void release_panel_window_if_idle(Application& app, bool lightweight_active, PanelState& state);

// In lightweight mode, posts `release_panel_window_if_idle` to the main executor; the
// flags are looked at again when it runs. `lightweight_active` is read at both times.
void schedule_panel_release(const std::shared_ptr<Application>& app,
                            std::function<bool()> lightweight_active);

}  // namespace tallowby::shell
