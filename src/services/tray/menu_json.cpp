/*
 * Turns the laid-out menu into JSON by mutual recursion: the list function converts each item in
 * order, and a submenu item calls it again for its children.
 */
#include "services/tray/menu_json.hpp"

namespace tallowby::services::tray {

namespace {

// The keys differ by type: a plain item has no `checked`, a submenu no `enabled`, and a separator
// nothing but `type`.
json::Value item_json(const TrayItem& item) {
  json::Value out = json::Value::object();
  if (const auto* i = std::get_if<TrayPlainItem>(&item)) {
    out["type"] = "item";
    out["id"] = i->id;
    out["text"] = i->text;
    out["enabled"] = i->enabled;
  } else if (const auto* c = std::get_if<TrayCheckItem>(&item)) {
    out["type"] = "check";
    out["id"] = c->id;
    out["text"] = c->text;
    out["enabled"] = c->enabled;
    out["checked"] = c->checked;
  } else if (const auto* s = std::get_if<TraySubmenu>(&item)) {
    out["type"] = "submenu";
    out["id"] = s->id;
    out["text"] = s->title;
    out["children"] = tray_menu_json(s->children);
  } else {
    out["type"] = "separator";
  }
  return out;
}

}  // namespace

json::Value tray_menu_json(const std::vector<TrayItem>& items) {
  json::Value out = json::Value::array();
  for (const TrayItem& item : items) {
    out.push_back(item_json(item));
  }
  return out;
}

}  // namespace tallowby::services::tray
