#pragma once
// The tray quick panel's placement query, its reveal step and its release in
// lightweight mode. The panel state shared with the tray module (the pending-show flag
// and the last computed placement, kept as the placement record's JSON form) lives in
// `panel_state()`; the tray module writes it when it shows the panel.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.hpp"

namespace tallowby::shell {

class Application;
class Window;

struct PanelState {
  std::atomic<bool> show_pending{false};   // panel_show_pending
  std::mutex layout_mu;                    // guards last_layout
  std::optional<json::Value> last_layout;  // last_panel_layout
};

// The process-wide panel state.
PanelState& panel_state();

// The stored placement while the panel is visible or a show is pending, else none.
std::optional<json::Value> current_panel_placement(bool panel_visible, PanelState& state);
std::optional<json::Value> current_panel_placement(const Application& app);

// Consumes the pending flag; when it was set, shows and focuses the window (errors
// dropped). Returns whether the window was revealed.
bool reveal_pending_panel(Window& panel, PanelState& state);
bool reveal_pending_panel(Window& panel);

// Destroys the "tray-panel" window when lightweight mode is on, no show is pending and
// it is not visible. Runs on the main executor.
void release_panel_window_if_idle(Application& app, bool lightweight_active, PanelState& state);

// In lightweight mode, posts `release_panel_window_if_idle` to the main executor; the
// flags are looked at again when it runs. `lightweight_active` is read at both times.
void schedule_panel_release(const std::shared_ptr<Application>& app,
                            std::function<bool()> lightweight_active);

}  // namespace tallowby::shell
