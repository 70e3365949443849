/*
 * Answers placement queries for the quick panel, reveals it and frees its window when idle. The
 * steps meet in `show_pending`: while it is set, the placement can be read although the window is
 * hidden, and the window is not destroyed. Revealing clears the flag.
 */
#include "shell/tray_panel_placement.hpp"

#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {

PanelState& panel_state(Application& app) {
  if (auto state = app.state<PanelState>()) {
    return *state;
  }
  // A racing first use manages one of the two; both then read the same one back.
  app.manage(std::make_shared<PanelState>());
  return *app.state<PanelState>();
}

std::optional<json::Value> current_panel_placement(bool panel_visible, PanelState& state) {
  if (!panel_visible && !state.show_pending.load()) {
    return std::nullopt;
  }
  std::lock_guard lk(state.placement_mu);
  return state.placement;
}

std::optional<json::Value> current_panel_placement(Application& app) {
  auto panel = app.window(kTrayPanelWindow);
  // A window that does not exist counts as hidden, so the placement is then returned only for a
  // pending show.
  return current_panel_placement(panel && panel->is_visible(), panel_state(app));
}

bool reveal_pending_panel(Window& panel, PanelState& state) {
  // Test and clear are one atomic step, so of two callers racing on the same show only one reveals
  // the window.
  if (!state.show_pending.exchange(false)) {
    return false;
  }
  (void)panel.show();
  (void)panel.set_focus();
  return true;
}

void release_panel_window_if_idle(Application& app, bool lightweight_active, PanelState& state) {
  if (!lightweight_active || state.show_pending.load()) {
    return;
  }
  auto panel = app.window(kTrayPanelWindow);
  if (!panel || panel->is_visible()) {
    return;
  }
  app.destroy_window(kTrayPanelWindow);
}

void schedule_panel_release(const std::shared_ptr<Application>& app,
                            std::function<bool()> lightweight_active) {
  if (!app || !lightweight_active || !lightweight_active()) {
    return;
  }
  if (!app->window(kTrayPanelWindow)) {
    return;
  }
  // The task holds the application until it has run, and takes the mode afresh because it may have
  // changed while queued.
  app->runtime().post_main([app, lightweight_active = std::move(lightweight_active)] {
    release_panel_window_if_idle(*app, lightweight_active(), panel_state(*app));
  });
}

}  // namespace tallowby::shell
