#pragma once
// What Pi's and Oh My Pi's current-state commands answer: the provider ids their live
// configuration holds and the tool's default provider.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallowby::models {

struct CurrentProviderState {
  std::vector<std::string> enabled_provider_ids;
  std::optional<std::string> default_provider_id;

  // {"enabledProviderIds": [...], "defaultProviderId": text or null}
  json::Value to_json() const {
    return {{"enabledProviderIds", enabled_provider_ids},
            {"defaultProviderId",
             default_provider_id ? json::Value(*default_provider_id) : json::Value(nullptr)}};
  }
  friend bool operator==(const CurrentProviderState&, const CurrentProviderState&) = default;
};

}  // namespace tallowby::models
