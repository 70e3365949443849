/*
 * Keeps the tray icons in a map by id and draws the plain picture they fall back on. Adding or
 * updating an icon changes the map under `mu_`, copies the entry, releases the lock and hands the
 * copy to the observer, which may therefore call back into the registry. Removal tells the
 * observer nothing.
 */
#include "shell/tray.hpp"

#include <algorithm>
#include <cmath>

namespace tallowby::shell {

const IconImage& default_window_icon() {
  static const IconImage icon = [] {
    constexpr std::uint32_t kSize = 32;
    constexpr float kRadius = 7.0f;
    IconImage out{std::vector<std::uint8_t>(kSize * kSize * 4), kSize, kSize};
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        // Distance outside the square's rounded corners, for a soft one-pixel edge.
        const float px = static_cast<float>(x) + 0.5f;
        const float py = static_cast<float>(y) + 0.5f;
        // The nearest point of the inner square from 8 to 24. A pixel centre 6.5 from it gives d =
        // -0.5 and full cover, one 7.5 away gives d = 0.5 and none. Straight sides thus stay sharp
        // behind a one-pixel clear margin, and partial alpha appears at the corners.
        const float cx = std::clamp(px, kRadius + 1.0f, kSize - kRadius - 1.0f);
        const float cy = std::clamp(py, kRadius + 1.0f, kSize - kRadius - 1.0f);
        const float d = std::hypot(px - cx, py - cy) - kRadius;
        const float cover = std::clamp(0.5f - d, 0.0f, 1.0f);
        std::uint8_t* p = &out.rgba[(y * kSize + x) * 4];
        p[0] = 46;
        p[1] = 110;
        p[2] = 214;
        p[3] = static_cast<std::uint8_t>(std::lround(cover * 255.0f));
      }
    }
    return out;
  }();
  return icon;
}

void TrayRegistry::set_observer(Observer observer) {
  std::lock_guard lk(mu_);
  // Held by shared_ptr so that `notify` can keep the function alive while calling it unlocked. A
  // call already under way may still finish on the old observer after this returns.
  observer_ = observer ? std::make_shared<Observer>(std::move(observer)) : nullptr;
}

void TrayRegistry::notify(const TrayIcon& icon) const {
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard lk(mu_);
    observer = observer_;
  }
  if (observer) {
    (*observer)(icon);
  }
}

Status TrayRegistry::add(TrayIcon icon) {
  TrayIcon copy;
  {
    std::lock_guard lk(mu_);
    // Copied first, because `icon` is moved from in the next statement while the error text still
    // needs the id.
    std::string id = icon.id;
    auto [it, added] = icons_.emplace(id, std::move(icon));
    if (!added) {
      return fail(AppError::conflict("tray icon already exists: " + id));
    }
    copy = it->second;
  }
  notify(copy);
  return {};
}

std::optional<TrayIcon> TrayRegistry::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = icons_.find(std::string(id));
  if (it == icons_.end()) {
    return std::nullopt;
  }
  TrayIcon icon = std::move(it->second);
  icons_.erase(it);
  return icon;
}

std::optional<TrayIcon> TrayRegistry::get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = icons_.find(std::string(id));
  if (it == icons_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool TrayRegistry::update(std::string_view id, const std::function<void(TrayIcon&)>& change) {
  TrayIcon copy;
  {
    std::lock_guard lk(mu_);
    auto it = icons_.find(std::string(id));
    if (it == icons_.end()) {
      return false;
    }
    // The mutex is not recursive, so `change` must not call the registry. It must also leave the
    // id alone, since the map key does not follow it.
    change(it->second);
    copy = it->second;
  }
  notify(copy);
  return true;
}

bool TrayRegistry::set_tooltip(std::string_view id, std::string tooltip) {
  return update(id, [&](TrayIcon& icon) { icon.tooltip = std::move(tooltip); });
}

bool TrayRegistry::set_menu(std::string_view id, std::optional<json::Value> menu) {
  return update(id, [&](TrayIcon& icon) { icon.menu = std::move(menu); });
}

bool TrayRegistry::set_visible(std::string_view id, bool visible) {
  return update(id, [&](TrayIcon& icon) { icon.visible = visible; });
}

}  // namespace tallowby::shell
