#pragma once
// What the Pi and Oh My Pi pages show of a tool's own configuration: which providers its live
// files hold (in file order) and which one the tool uses by default, read under the tool's
// switch lock so that a half-done switch or edit of the same tool is never seen.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services {

struct AppContext;

struct CurrentProviderState {
  std::vector<std::string> enabled_provider_ids;
  std::optional<std::string> default_provider_id;  // for display only
  // {"enabledProviderIds", "defaultProviderId"} in this order.
  json::Value to_json() const;
};

// Pi: the providers of `models.json`, the default of `settings.json` (an unreadable default is
// logged and left null). Waits for Pi's switch lock: call it on a blocking worker.
Result<CurrentProviderState> pi_state_snapshot(AppContext& context);

}  // namespace tallowby::services
