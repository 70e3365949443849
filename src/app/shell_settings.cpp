#include "app/shell_settings.hpp"

#include <mutex>
#include <utility>

#include "core/log.hpp"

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
  TLOG_DEBUG("tallowby_lib", "settings store not built yet: using default shell settings");
  return ShellSettings{};
}

void set_shell_settings_source(std::function<ShellSettings()> source) {
  std::lock_guard lk(g_mu);
  g_source = std::move(source);
}

}  // namespace tallowby::app
