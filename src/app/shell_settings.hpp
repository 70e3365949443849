#pragma once
// The few device-local preferences that start-up and the window handlers read
// (window visibility at start, the close button, the tray menu), taken from the
// settings record.

#include <optional>

namespace tallowby::app {

struct ShellSettings {
  bool native_tray_menu = false;
  std::optional<bool> first_run_notice_confirmed;
  bool lightweight_mode = false;
  bool silent_startup = false;
  bool minimize_to_tray_on_close = false;
};

// A copy of the current values; never fails.
ShellSettings shell_settings_snapshot();

}  // namespace tallowby::app
