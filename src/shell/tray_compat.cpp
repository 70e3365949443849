/*
 * Holds three pieces of process-wide state, each behind its own mutex: the application handle, the
 * time of the last right click and the last menu. A click reaches its handler by turning the weak
 * handle into an owner and posting to the main executor, so the handle must be installed first.
 */
#include "shell/tray_compat.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {

namespace {

std::mutex g_menu_mu;  // guards g_menu
std::shared_ptr<const nlohmann::ordered_json> g_menu;

std::mutex g_handle_mu;  // guards g_handle
// Not an owner: the application must go with its runtime, not at process exit after it.
std::weak_ptr<Application> g_handle;

std::mutex g_debounce_mu;  // guards g_last_right_click
std::optional<std::chrono::steady_clock::time_point> g_last_right_click;

}  // namespace

void install_tray_window_subclass(const std::shared_ptr<Application>& app) {
  std::lock_guard lk(g_handle_mu);
  // True both before the first install and after the recorded application is gone, so a new
  // application can take its place.
  if (g_handle.expired()) {
    g_handle = app;
  }
}

std::shared_ptr<Application> tray_compat_app_handle() {
  std::lock_guard lk(g_handle_mu);
  return g_handle.lock();
}

bool right_click_debounce_at(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(g_debounce_mu);
  bool ok = !g_last_right_click || now - *g_last_right_click >= kRightClickDebounce;
  // A refused click restarts the wait too: clicks at 0, 200 and 400 ms give true, false, false.
  g_last_right_click = now;
  return ok;
}

bool right_click_debounce() { return right_click_debounce_at(std::chrono::steady_clock::now()); }

void dispatch_tray_click(bool right_button, std::int32_t x, std::int32_t y,
                         TrayClickHandler handler) {
  auto app = tray_compat_app_handle();
  if (!app || !handler) {
    return;
  }
  // The task owns a reference to the application, so `*app` is still valid when the handler runs.
  app->runtime().post_main([app, handler = std::move(handler), right_button, x, y] {
    handler(*app, right_button, x, y);
  });
}

void remember_tray_menu(std::shared_ptr<const nlohmann::ordered_json> menu) {
  // Declared outside the locked block so that a last reference to the old menu is freed after the
  // mutex is released.
  std::shared_ptr<const nlohmann::ordered_json> previous;
  {
    std::lock_guard lock(g_menu_mu);
    previous = std::exchange(g_menu, std::move(menu));
  }
}

std::shared_ptr<const nlohmann::ordered_json> remembered_tray_menu() {
  std::lock_guard lock(g_menu_mu);
  return g_menu;
}

}  // namespace tallowby::shell
