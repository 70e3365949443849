#include "app/window_display.hpp"

#include "platform/display.hpp"
#include "shell/application.hpp"
#include "shell/window_fit.hpp"

namespace tallowby::app {

std::shared_ptr<const platform::Display> app_display(const shell::Application& app) {
  if (auto native = app.state<const platform::Display>()) {
    return native;
  }
  static const auto headless = std::make_shared<const platform::HeadlessDisplay>();
  return headless;
}

void fit_to_monitor(const shell::Application& app, shell::Window& window) {
  shell::fit_window_to_monitor(window, *app_display(app));
}

}  // namespace tallowby::app
