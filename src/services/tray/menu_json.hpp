#pragma once
// The laid-out tray menu as JSON, the form the logical tray icon keeps when no native tray
// host is there: [{"type": "item"|"check"|"submenu"|"separator", "id", "text", "enabled",
// "checked", "children"}...].

#include <vector>

#include "core/json.hpp"
#include "services/tray/entries.hpp"

namespace tallowby::services::tray {

json::Value tray_menu_json(const std::vector<TrayItem>& items);

}  // namespace tallowby::services::tray
