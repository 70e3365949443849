#pragma once
// The display the program's windows live on. Without native windows there is no monitor,
// and fitting leaves windows as they are.

#include <memory>

namespace tallowby::platform {
class Display;
}
namespace tallowby::shell {
class Application;
class Window;
}

namespace tallowby::app {

// The event the interface receives when the main window is shown or hidden.
inline constexpr const char* kVisibilityEvent = "main-window-visibility-changed";

// The display the native windows report, managed on the application; without them a display
// with no monitor.
std::shared_ptr<const platform::Display> app_display(const shell::Application& app);

// `shell::fit_window_to_monitor` on the program's display.
void fit_to_monitor(const shell::Application& app, shell::Window& window);

}  // namespace tallowby::app
