/*
 * Translates a registry icon into the state a StatusNotifier host publishes, and keeps the two in
 * step. `attach` starts the host with the icon's current state, then installs an observer that
 * publishes again after each change to that icon. Clicks travel the other way, from host events
 * through small wrappers to the caller's handlers.
 */
#include "shell/tray_host.hpp"

#include <atomic>

#include "core/log.hpp"
#include "shell/tray_compat.hpp"

namespace tallowby::shell {

namespace {

constexpr std::string_view kTrayHostLog = "tallowby_lib::tray";

// Builds the menu tree by calling itself for the children of a submenu. Anything but an array
// gives an empty list, entries that are not objects are skipped, and an unknown type keeps the
// node's default kind.
std::vector<platform::TrayMenuNode> menu_nodes(const json::Value& items) {
  using Node = platform::TrayMenuNode;
  std::vector<Node> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    Node node;
    const std::string type = item.value("type", "item");
    node.id = item.value("id", "");
    node.label = item.value("text", "");
    node.enabled = item.value("enabled", true);
    if (type == "separator") {
      node.kind = Node::Kind::Separator;
    } else if (type == "check") {
      node.kind = Node::Kind::Check;
      node.checked = item.value("checked", false);
    } else if (type == "submenu") {
      node.kind = Node::Kind::Submenu;
      if (const auto it = item.find("children"); it != item.end()) node.children = menu_nodes(*it);
    }
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

platform::TrayHostState tray_host_state(const TrayIcon& icon) {
  platform::TrayHostState state;
  state.title = "Quillmark Tallowby";
  state.tooltip = icon.tooltip;
  // Pixels and dimensions are taken from the same source, so the width and height always go with
  // the buffer beside them.
  if (!icon.image.empty()) {
    state.rgba = icon.image;
    state.width = icon.image_width;
    state.height = icon.image_height;
  } else {
    const IconImage& plain = default_window_icon();
    state.rgba = plain.rgba;
    state.width = plain.width;
    state.height = plain.height;
  }
  // A menu that is present wins even when it is empty; the single panel entry is offered only when
  // there is no menu at all.
  if (icon.menu) {
    state.menu = menu_nodes(*icon.menu);
  } else if (!icon.open_panel_text.empty()) {
    state.menu.push_back({.id = "panel:open", .label = icon.open_panel_text});
  }
  return state;
}

std::shared_ptr<DesktopTray> DesktopTray::attach(TrayRegistry& registry, std::string icon_id,
                                                 boost::asio::any_io_executor executor,
                                                 DesktopTrayHandlers handlers,
                                                 const std::string& bus_address) {
  auto icon = registry.get(icon_id);
  // An unknown icon id also gives null, before any host is started.
  if (!icon) return nullptr;
  platform::TrayHostEvents events;
  events.menu_clicked = handlers.menu_clicked;
  events.activate = [fn = handlers.left_click](std::int32_t, std::int32_t) {
    if (fn) fn();
  };
  events.context_menu = [fn = handlers.right_click](std::int32_t x, std::int32_t y) {
    // The handler is tested first, so without one a click does not stamp the debounce, whose clock
    // is shared by the whole process.
    if (fn && right_click_debounce()) fn(x, y);
  };
  events.secondary_activate = [fn = handlers.middle_click](std::int32_t, std::int32_t) {
    if (fn) fn();
  };
  events.menu_about_to_show = handlers.pointer_entered;
  auto host = platform::StatusNotifierHost::start(std::move(executor), std::move(events),
                                                  tray_host_state(*icon), bus_address);
  if (!host) {
    // `exchange` returns the previous value, so one failure is logged per process, even with
    // several threads attaching.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      TLOG_INFO(kTrayHostLog, "[Tray] 没有会话总线，托盘图标只保留在程序里: {}", host.error().display());
    }
    return nullptr;
  }
  auto tray = std::make_shared<DesktopTray>();
  tray->registry_ = &registry;
  tray->host_ = *host;
  // A strong reference here would let the observer stored in the registry keep the host alive
  // after the tray has dropped it.
  std::weak_ptr<platform::StatusNotifierHost> weak = tray->host_;
  registry.set_observer([weak, icon_id](const TrayIcon& changed) {
    if (changed.id != icon_id) return;
    if (auto h = weak.lock()) h->publish(tray_host_state(changed));
  });
  TLOG_INFO(kTrayHostLog, "[Tray] 托盘图标已在会话总线上: {}", tray->host_->service_name());
  return tray;
}

// The registry is held by plain pointer and must still exist at the first call. Later calls leave
// its observer alone, so one installed since then stays.
void DesktopTray::detach() {
  if (registry_ != nullptr) {
    registry_->set_observer(nullptr);
    registry_ = nullptr;
  }
  if (host_) host_->stop();
}

}  // namespace tallowby::shell
