#pragma once
// The tray model gathered from the database, the tools' mode states and the tray's notices:
// the tools in tray order with their sorted providers, current provider, route state and
// failover queue, then the problems and the live feedback note.

#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include "core/result.hpp"
#include "models/provider.hpp"
#include "services/tray/model.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::tray {

struct TrayGatherInputs {
  const database::Database& db;
  std::filesystem::path home;
  std::optional<std::vector<std::string>> app_order;
  std::optional<settings::VisibleApps> visible_apps;
  TrayNotices& notices;
};

// Stable: a sortIndex first (smaller first), then no creation time before one, by name (bytes),
// then by creation time.
void sort_tray_providers(std::vector<models::Provider>& providers);

// The entry with its detail: the notes' first line (24 characters), else the website's host.
TrayProviderEntry tray_provider_entry(models::AppType app, const models::Provider& provider);

Result<TrayModel> compute_tray_model(const TrayGatherInputs& inputs);

}  // namespace tallowby::services::tray
