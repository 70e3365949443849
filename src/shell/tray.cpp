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

bool TrayRegistry::update(std::string_view id, const std::function<void(TrayIcon&)>& change) {
  std::lock_guard lk(mu_);
  auto it = icons_.find(std::string(id));
  if (it == icons_.end()) {
    return false;
  }
  change(it->second);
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

bool TrayRegistry::set_problem(std::string_view id, bool problem) {
  return update(id, [&](TrayIcon& icon) { icon.problem = problem; });
}

}  // namespace tallowby::shell
