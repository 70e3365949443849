#include "shell/tray.hpp"

namespace tallowby::shell {

Status TrayRegistry::add(TrayIcon icon) {
  std::lock_guard lk(mu_);
  std::string id = icon.id;
  if (!icons_.emplace(id, std::move(icon)).second) {
    return fail(AppError::conflict("tray icon already exists: " + id));
  }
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

bool TrayRegistry::set_tooltip(std::string_view id, std::string tooltip) {
  std::lock_guard lk(mu_);
  auto it = icons_.find(std::string(id));
  if (it == icons_.end()) {
    return false;
  }
  it->second.tooltip = std::move(tooltip);
  return true;
}

bool TrayRegistry::set_menu(std::string_view id, std::optional<json::Value> menu) {
  std::lock_guard lk(mu_);
  auto it = icons_.find(std::string(id));
  if (it == icons_.end()) {
    return false;
  }
  it->second.menu = std::move(menu);
  return true;
}

bool TrayRegistry::set_visible(std::string_view id, bool visible) {
  std::lock_guard lk(mu_);
  auto it = icons_.find(std::string(id));
  if (it == icons_.end()) {
    return false;
  }
  it->second.visible = visible;
  return true;
}

}  // namespace tallowby::shell
