#include "app/shell_settings.hpp"

#include <mutex>
#include <utility>

#include "app/settings_store.hpp"

namespace tallowby::app {

namespace {

std::mutex g_mu;  // guards g_source
std::function<ShellSettings()> g_source;

}  // namespace

ShellSettings shell_settings_snapshot() {
  std::function<ShellSettings()> source;
  {
    std::lock_guard lk(g_mu);
    source = g_source;
  }
  if (source) {
    return source();
  }
  const AppSettings all = settings_snapshot();
  ShellSettings out;
  out.native_tray_menu = all.native_tray_menu;
  out.first_run_notice_confirmed = all.first_run_notice_confirmed;
  out.lightweight_mode = all.lightweight_mode;
  out.silent_startup = all.silent_startup;
  out.minimize_to_tray_on_close = all.minimize_to_tray_on_close;
  return out;
}

void set_shell_settings_source(std::function<ShellSettings()> source) {
  std::lock_guard lk(g_mu);
  g_source = std::move(source);
}

}  // namespace tallowby::app
