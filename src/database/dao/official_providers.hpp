#pragma once
// The built-in official provider cards (one per tool that runs on its own sign-in), seeded once
// in the life of a database and re-created on demand; the current marker within a category of
// one tool (OpenCode's OMO variants); and the single-statement updates of sort order and of one
// provider's settings. Callers: the start-up sequence, the provider service and commands, the
// mode controller, the deep-link import.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::database::dao {

struct OfficialProviderSeed {
  std::string_view id;
  models::AppType app;
  std::string_view name;
  std::string_view website_url;
  std::string_view icon;
  std::string_view icon_color;
  std::string_view settings_config;  // JSON text
};

// True when `id` is one of the seed ids, whatever the tool.
bool is_official_seed_id(std::string_view id);

// Makes sure the card of one seed exists: true when it was inserted, false when a provider with
// that id already existed for the tool. An id that is no seed of that tool fails.
Result<bool> seed_official_provider(const Database& db, std::string_view seed_id,
                                    models::AppType app);
// Inserts every missing card once per database (the "official_providers_seeded" flag); the
// number inserted. A card the user deleted afterwards is not brought back here.
Result<std::size_t> seed_official_providers(const Database& db);

// True when the tool has a provider whose id is not a seed id.
Result<bool> has_non_seed_providers(const Database& db, models::AppType app);

Status clear_current_in_category(const Database& db, models::AppType app,
                                 std::string_view category);
Status clear_current_by_id_in_category(const Database& db, models::AppType app, std::string_view id,
                                       std::string_view category);
Result<std::optional<std::string>> current_id_in_category(const Database& db, models::AppType app,
                                                          std::string_view category);

// One transaction: every entry applied, or none.
Status update_sort_order(const Database& db, models::AppType app,
                         const std::vector<models::ProviderSortUpdate>& updates);
Status update_provider_settings_config(const Database& db, models::AppType app, std::string_view id,
                                       const json::Value& settings);

// ---- Start-up steps -------------------------------------------------------------------------

// Whether the providers table holds no row; a failure to ask counts as not empty.
bool startup_providers_table_empty(const Database& db);
// Seeds the official cards: "✓ Seeded {} official provider(s)" when some were inserted, a
// warning "✗ Failed to seed official providers: {}" on failure; the start-up goes on either way.
void startup_seed_official_providers(const Database& db, std::string_view log_target);

}  // namespace tallowby::database::dao
