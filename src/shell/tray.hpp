#pragma once
// The logical tray: icons the program has put up, each with its tooltip, optional menu
// model, attention dot and visibility. The tray module builds its menu into this model and the
// exit path removes the icon "tallowby" from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::shell {

struct TrayIcon {
  std::string id;
  std::string tooltip;
  std::optional<json::Value> menu;  // the menu model, as the tray module built it
  bool visible = true;
  bool problem = false;              // the icon carries the attention dot
  bool menu_on_left_click = false;   // the left button opens the menu (else the main window)
  // The picture, 4 bytes a pixel (RGBA) row after row; empty: the plain icon.
  std::vector<std::uint8_t> image{};
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  // Without a menu (quick-panel mode): the text of the one entry, "panel:open", that the
  // desktop's tray host still offers, since many hosts only ever show the exported menu.
  // Empty: no entry.
  std::string open_panel_text{};
};

// The program's own window icon (there is no picture file): a 32 × 32 rounded square, the
// plain tray icon.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const IconImage& default_window_icon();

// Thread-safe registry of tray icons by id.
class TrayRegistry {
 public:
  // Adds an icon; an id already present is a Conflict error.
  Status add(TrayIcon icon);
  // Takes the icon out; none when there was none.
  std::optional<TrayIcon> remove(std::string_view id);
  std::optional<TrayIcon> get(std::string_view id) const;
  // Change one property; false when the id is unknown.
  bool set_tooltip(std::string_view id, std::string tooltip);
  bool set_menu(std::string_view id, std::optional<json::Value> menu);
  bool set_visible(std::string_view id, bool visible);
  // Runs `change` on the icon under the registry's lock; false when the id is unknown.
  bool update(std::string_view id, const std::function<void(TrayIcon&)>& change);

  // Told of every icon after it changed (added or updated), outside the registry's lock, on the
  // changing thread; one observer (the desktop's tray), replaced by a later call.
  using Observer = std::function<void(const TrayIcon&)>;
  void set_observer(Observer observer);

 private:
  void notify(const TrayIcon& icon) const;

  mutable std::mutex mu_;  // guards icons_ and observer_
  std::unordered_map<std::string, TrayIcon> icons_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace tallowby::shell
