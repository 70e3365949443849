#pragma once
// The tray model gathered from the database, the tools' mode states and the tray's notices:
// the tools in tray order with their sorted providers, current provider, route state and
// failover queue, then the problems and the live feedback note.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include "core/result.hpp"
#include "models/provider.hpp"
#include "services/tray/account_labels.hpp"
#include "services/tray/model.hpp"
#include "services/tray/quota.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::provider {
class UsageCache;
}

namespace tallowby::services::tray {

struct TrayTexts;

struct TrayGatherInputs {
  const database::Database& db;
  // The program's own folder under the user's home (where live-state.json lives).
  std::filesystem::path home;
  std::optional<std::vector<std::string>> app_order;
  std::optional<settings::VisibleApps> visible_apps;
  TrayNotices& notices;
  // Whether the routing service runs; none when its state could not be read without waiting.
  std::optional<bool> proxy_running;
  bool show_profile_switcher = false;
  // The quota source of each current provider is read from (and pruned in) this cache; without
  // one, or without texts, no quota is shown.
  provider::UsageCache* usage_cache = nullptr;
  const TrayTexts* texts = nullptr;
  std::optional<std::string> update_version{};
  // Also gives the xAI default account an xAI card bound to none takes its quota from.
  TrayAccountLabels account_labels{};
};

TrayRouteState tray_route_state(const database::Database& db, const std::filesystem::path& home,
                                models::AppType app);

// Stable: a sortIndex first (smaller first), then no creation time before one, by name (bytes),
// then by creation time.
void sort_tray_providers(std::vector<models::Provider>& providers);

// The entry with its detail (the notes' first line, 24 characters, else the label of the
// signed-in account it uses, else the website's host) and the flags the menu shows it by.
TrayProviderEntry tray_provider_entry(models::AppType app, const models::Provider& provider,
                                      const TrayAccountLabels& labels = {});

// Qoder's official cards of the current edition's saved accounts and every other card.
void filter_qoder_providers(std::vector<models::Provider>& providers,
                            const std::vector<std::string>& account_ids);

Result<TrayModel> compute_tray_model(const TrayGatherInputs& inputs);

}  // namespace tallowby::services::tray
