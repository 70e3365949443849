#pragma once
// Lightweight mode: the main window is destroyed to save memory while the
// program keeps running in the tray, and re-created when needed. Start-up
// restores it, the second-start and deep-link handlers leave it.

#include "core/result.hpp"

namespace tallowby::shell {
class Application;
}

namespace tallowby::app {

// On while the main window is destroyed for lightweight mode. Lock-free read.
bool lightweight_mode_active();

// Saves the window state, destroys the main window and sets the flag.
Status enter_lightweight_mode(shell::Application& app);
// Re-creates the main window (hidden) and clears the flag.
Status exit_lightweight_mode(shell::Application& app);

}  // namespace tallowby::app
