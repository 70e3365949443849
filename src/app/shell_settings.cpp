#include "app/shell_settings.hpp"

#include "settings/settings_store.hpp"

namespace tallowby::app {

ShellSettings shell_settings_snapshot() {
  const settings::AppSettings all = settings::settings_snapshot();
  ShellSettings out;
  out.native_tray_menu = all.native_tray_menu;
  out.first_run_notice_confirmed = all.first_run_notice_confirmed;
  out.lightweight_mode = all.lightweight_mode;
  out.silent_startup = all.silent_startup;
  out.minimize_to_tray_on_close = all.minimize_to_tray_on_close;
  return out;
}

}  // namespace tallowby::app
