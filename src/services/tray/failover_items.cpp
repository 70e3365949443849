/*
 * Builds the ids and the numbered rows that show a tool's failover queue in the tray menu.
 */
#include "services/tray/failover_items.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tallowby::services::tray {

// provider() in events.cpp cuts at the first colon after "prov:", so app_id must not contain one.
std::string tray_provider_item_id(std::string_view app_id, std::string_view provider_id) {
  return fmt::format("prov:{}:{}", app_id, provider_id);
}

void append_failover_queue_items(std::vector<TrayCheckItem>& menu, std::string_view app_id,
                                 const std::vector<std::string>& provider_ids,
                                 const std::vector<std::string>& labels,
                                 const std::optional<std::string>& current_id) {
  const std::size_t n = std::min(provider_ids.size(), labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    // With ids a and b and current_id b, the second row starts with "2. " and is checked.
    menu.push_back(TrayCheckItem{.id = tray_provider_item_id(app_id, provider_ids[i]),
                                 .text = fmt::format("{}. {}", i + 1, labels[i]),
                                 .enabled = false,
                                 .checked = current_id && *current_id == provider_ids[i]});
  }
}

}  // namespace tallowby::services::tray
