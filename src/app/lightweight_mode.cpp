#include "app/lightweight_mode.hpp"

#include <atomic>

#include "core/log.hpp"
#include "shell/application.hpp"
#include "shell/window_state.hpp"

namespace tallowby::app {

namespace {

constexpr const char* kTarget = "tallowby_lib";

std::atomic<bool> g_active{false};

// Persisting `lightweightMode` and refreshing the tray belong to the settings
// store and the tray menu, which are not built yet.
void persist_lightweight_setting(bool on) {
  TLOG_DEBUG(kTarget, "settings store not built yet: lightweightMode={} kept in memory only", on);
}

}  // namespace

bool lightweight_mode_active() { return g_active.load(std::memory_order_acquire); }

Status enter_lightweight_mode(shell::Application& app) {
  if (auto main = app.window(shell::kMainWindow)) {
    if (main->is_visible() || main->is_minimized()) {
      if (auto st = shell::save_all(app); !st) {
        TLOG_WARN(kTarget, "进入轻量模式前保存窗口状态失败: {}", st.error().display());
      }
    }
    app.destroy_window(shell::kMainWindow);
  }
  g_active.store(true, std::memory_order_release);
  persist_lightweight_setting(true);
  return {};
}

Status exit_lightweight_mode(shell::Application& app) {
  auto main = app.create_window(shell::kMainWindow);
  (void)main->set_decorations(false);
  shell::restore(*main);
  g_active.store(false, std::memory_order_release);
  persist_lightweight_setting(false);
  return {};
}

}  // namespace tallowby::app
