#include "services/provider/additive_entries.hpp"

#include <string>

namespace tallowby::services::provider {

std::optional<json::Value> workbuddy_model_entry(const json::Value& element,
                                                 const json::Value& card_settings,
                                                 std::string_view card_id) {
  if (!element.is_object()) {
    return std::nullopt;
  }
  json::Value entry = json::Value::object();
  if (auto id = element.find("id"); id != element.end()) {
    entry["id"] = *id;
  }
  for (auto it = element.begin(); it != element.end(); ++it) {
    if (it.key() != "id" && it.key() != "tallowbyProviderId") {
      entry[it.key()] = it.value();
    }
  }
  for (const char* key : {"vendor", "url", "apiKey", "api"}) {
    if (entry.contains(key) || !card_settings.is_object()) {
      continue;
    }
    if (auto v = card_settings.find(key); v != card_settings.end() && !v->is_null()) {
      entry[key] = *v;
    }
  }
  auto name = entry.find("name");
  if (name == entry.end() || name->is_null()) {
    if (auto vendor = entry.find("vendor"); vendor != entry.end() && !vendor->is_null()) {
      entry["name"] = *vendor;
    } else {
      entry.erase("name");
    }
  }
  entry["tallowbyProviderId"] = std::string(card_id);
  return entry;
}

}  // namespace tallowby::services::provider
