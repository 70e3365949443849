#pragma once
// The tray icon on the desktop's session bus: a StatusNotifierItem at "/StatusNotifierItem"
// (name "org.kde.StatusNotifierItem-<pid>-1") with its menu as a com.canonical.dbusmenu object at
// "/MenuBar", registered with the StatusNotifierWatcher and again whenever the watcher's owner
// changes. The bus connection is driven from an Asio executor through its file descriptor; every
// bus call happens on that executor's strand. Without a session bus `start` fails and the caller
// keeps its logical tray.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::platform {

struct TrayMenuNode {
  enum class Kind : std::uint8_t { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id{};   // the tray module's id, handed back on a click
  std::string label{};  // shown as given: "_" never marks a mnemonic
  bool enabled = true;
  bool checked = false;
  std::vector<TrayMenuNode> children{};
  friend bool operator==(const TrayMenuNode&, const TrayMenuNode&) = default;
};

struct TrayHostState {
  std::string title;
  std::string tooltip;
  std::vector<std::uint8_t> rgba;  // the icon, 4 bytes a pixel, row after row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<TrayMenuNode> menu;  // empty: no menu
  friend bool operator==(const TrayHostState&, const TrayHostState&) = default;
};

// Called on the host's strand; keep them short.
struct TrayHostEvents {
  std::function<void(const std::string& id)> menu_clicked;
  std::function<void(std::int32_t x, std::int32_t y)> activate;            // left button
  std::function<void(std::int32_t x, std::int32_t y)> context_menu;        // right button
  std::function<void(std::int32_t x, std::int32_t y)> secondary_activate;  // middle button
  std::function<void()> menu_about_to_show;  // the root menu opens (the pointer is on the icon)
};

class StatusNotifierHost : public std::enable_shared_from_this<StatusNotifierHost> {
 public:
  // `bus_address` empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS, else the runtime
  // folder's "bus"). Fails when no bus answers or the item's name cannot be taken.
  static Result<std::shared_ptr<StatusNotifierHost>> start(boost::asio::any_io_executor executor,
                                                           TrayHostEvents events,
                                                           TrayHostState initial,
                                                           const std::string& bus_address = {});
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Shows the new state: "LayoutUpdated" after a changed menu, "NewIcon" and "NewToolTip" only
  // when the icon or the tooltip changed. Any thread.
  void publish(TrayHostState state);
  const std::string& service_name() const;
  // How often the watcher accepted the item (tests watch it).
  std::uint64_t registrations() const;
  // Releases the bus; later publishes do nothing. Any thread.
  void stop();

  struct Impl;

 private:
  explicit StatusNotifierHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "_" doubled, so that hosts show the text literally instead of taking a mnemonic from it.
std::string dbusmenu_label(std::string_view text);

}  // namespace tallowby::platform
