#include "app/window_display.hpp"

#include "platform/display.hpp"
#include "shell/window_fit.hpp"

namespace tallowby::app {

const platform::Display& app_display() {
  static const platform::HeadlessDisplay display;
  return display;
}

void fit_to_monitor(shell::Window& window) { shell::fit_window_to_monitor(window, app_display()); }

}  // namespace tallowby::app
