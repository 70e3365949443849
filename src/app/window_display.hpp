#pragma once
// The display the program's windows live on. Without a native window toolkit
// in this build there is no monitor, and fitting leaves windows as they are.

namespace tallowby::platform {
class Display;
}
namespace tallowby::shell {
class Window;
}

namespace tallowby::app {

// The event the interface receives when the main window is shown or hidden.
inline constexpr const char* kVisibilityEvent = "main-window-visibility-changed";

const platform::Display& app_display();

// `shell::fit_window_to_monitor` on the program's display.
void fit_to_monitor(shell::Window& window);

}  // namespace tallowby::app
