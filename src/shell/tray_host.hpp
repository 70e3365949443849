#pragma once
// The logical tray icon shown by the desktop: while a session bus answers, the icon of the
// registry is published as a StatusNotifierItem with its menu, and the host's clicks come back
// as the handlers below. Without a bus the logical icon carries on alone (logged once).

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status_notifier.hpp"
#include "shell/tray.hpp"

namespace tallowby::shell {

struct DesktopTrayHandlers {
  std::function<void(const std::string& id)> menu_clicked;
  std::function<void()> left_click;
  std::function<void(std::int32_t x, std::int32_t y)> right_click;  // at most one per 300 ms
  std::function<void()> middle_click;
  std::function<void()> pointer_entered;  // the menu opens
};

// The host's view of one icon: its tooltip as the text, its picture (the default window icon
// when it has none) and its menu model.
platform::TrayHostState tray_host_state(const TrayIcon& icon);

class DesktopTray {
 public:
  // Publishes the icon `icon_id` of `registry` and follows its changes; null (and the registry
  // untouched) when no session bus answers. `bus_address` empty: the user's session bus.
  static std::shared_ptr<DesktopTray> attach(TrayRegistry& registry, std::string icon_id,
                                             boost::asio::any_io_executor executor,
                                             DesktopTrayHandlers handlers,
                                             const std::string& bus_address = {});
  // Stops following the registry and leaves the bus.
  void detach();
  const std::string& service_name() const { return host_->service_name(); }

 private:
  TrayRegistry* registry_ = nullptr;
  std::shared_ptr<platform::StatusNotifierHost> host_;
};

}  // namespace tallowby::shell
