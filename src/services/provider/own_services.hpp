#pragma once
// The tools whose cards a service of their own keeps (Pi, Oh My Pi, Qoder, Antigravity): their
// records are built in tools/, which cannot reach the services, so the service branches are
// bound into the records once the application context exists.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// Fills `own_service` of each such tool the context's writer table has a record for.
void bind_own_services(AppContext& context);

// A tool's card operations, each run with the tool's switch lock held by the caller.
struct CardBranches {
  Result<std::vector<models::Provider>> (*list)(AppContext&) = nullptr;
  Result<bool> (*add)(AppContext&, models::Provider card, bool add_to_live) = nullptr;
  Result<bool> (*update)(AppContext&, const std::optional<std::string>& original_id,
                         models::Provider card) = nullptr;
  Result<json::Value> (*switch_to)(AppContext&, const std::string& id) = nullptr;
  Status (*remove)(AppContext&, const std::string& id) = nullptr;
  Result<bool> (*remove_from_live)(AppContext&, const std::string& id) = nullptr;
  Result<bool> (*add_to_live)(AppContext&, const std::string& id) = nullptr;
};

// The service record whose members run `branches` under the tool's switch lock.
tools::OwnService bind_card_branches(AppContext& context, models::AppType app,
                                     const CardBranches& branches);

}  // namespace tallowby::services::provider
