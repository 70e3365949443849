#pragma once
// The providers an additive tool's configuration holds now (several are written side by side),
// for the tray's check marks and counts. None when the configuration cannot be read.

#include <optional>
#include <string>
#include <vector>

#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::tray {

// `providers` are the tool's cards in store order.
std::optional<std::vector<std::string>> tray_config_listing(
    const database::Database& db, models::AppType app,
    const std::vector<models::Provider>& providers);

}  // namespace tallowby::services::tray
