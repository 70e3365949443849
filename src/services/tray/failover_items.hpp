#pragma once
// The items of a tool's failover queue in the tray menu: one disabled check item per queued
// provider, numbered in queue order, the current provider checked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::services::tray {

// One check item of the tray menu.
struct TrayCheckItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  friend bool operator==(const TrayCheckItem&, const TrayCheckItem&) = default;
};

// "prov:<app id>:<provider id>".
std::string tray_provider_item_id(std::string_view app_id, std::string_view provider_id);

// Appends "1. <label>", "2. <label>"... for the queued providers (ids and labels in queue
// order; the longer list's extra elements are ignored).
void append_failover_queue_items(std::vector<TrayCheckItem>& menu, std::string_view app_id,
                                 const std::vector<std::string>& provider_ids,
                                 const std::vector<std::string>& labels,
                                 const std::optional<std::string>& current_id);

}  // namespace tallowby::services::tray
