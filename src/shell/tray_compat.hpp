#pragma once
// Tray-click compatibility. The workaround it carries on Windows (synthesising clicks
// that the shell lost because the tray icon's rectangle could not be read, through a
// subclass of the icon's hidden window) has no counterpart here: Linux tray hosts
// report clicks themselves and there is no hidden window to subclass. The API stays so
// that the tray module is written once: installing records the application handle and
// does nothing else, and the right-click debounce is kept for the native backend. The menu
// last installed is the one the logical tray icon holds (`TrayIcon::menu`, replaced on every
// rebuild); the tray host shows it as the icon's own menu, so no popup copy is kept here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace tallowby::shell {

class Application;

inline constexpr std::chrono::milliseconds kRightClickDebounce{300};

// Records the application handle (while the recorded one lives, later calls keep it); no
// subclass is installed. The record does not keep the application alive.
void install_tray_window_subclass(const std::shared_ptr<Application>& app);
// The recorded handle, null until the tray was installed and once its application is gone.
std::shared_ptr<Application> tray_compat_app_handle();

// True when no right click was looked at yet or the last one is at least 300 ms old;
// stamps the current instant whatever the answer.
bool right_click_debounce();
bool right_click_debounce_at(std::chrono::steady_clock::time_point now);

// The tray's click handler (`handle_tray_click`), run on the main executor.
using TrayClickHandler =
    std::function<void(Application& app, bool right_button, std::int32_t x, std::int32_t y)>;
// Hands a click to `handler` on the main executor; dropped while no handle is recorded.
void dispatch_tray_click(bool right_button, std::int32_t x, std::int32_t y,
                         TrayClickHandler handler);

// The tray menu installed last (a shared reference; the previous one is released), and the one
// kept now: null until the first install.
void remember_tray_menu(std::shared_ptr<const nlohmann::ordered_json> menu);
std::shared_ptr<const nlohmann::ordered_json> remembered_tray_menu();

}  // namespace tallowby::shell
