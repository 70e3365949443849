#pragma once
// The provider_endpoints table: a provider's extra endpoint URLs, one row per URL (never kept in
// the meta column). Adding and removing one endpoint, renaming URLs inside the guarded provider
// update, and filling the custom-endpoint maps of a provider listing. Called by the provider
// commands and service, and by the provider rows and reads of this layer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/record.hpp"

namespace tallowby::database::dao {

// One endpoint row as read before a change, kept so that the change can be undone.
struct EndpointRow {
  std::int64_t id = 0;
  std::string url;
  std::optional<std::int64_t> added_at;

  friend bool operator==(const EndpointRow&, const EndpointRow&) = default;
};

// Old URL -> new URL; applied in ascending byte order of the old URL.
using EndpointRenames = std::map<std::string, std::string>;

// Milliseconds since the Unix epoch (UTC).
std::int64_t now_millis();

// Adds one row stamped with the current time (no duplicate check). A provider row that does not
// exist fails through the foreign key.
Status insert_custom_endpoint(const Database& db, models::AppType app, std::string_view provider_id,
                              std::string_view url);
// Removes every row of the provider with that URL.
Status delete_custom_endpoint(const Database& db, models::AppType app, std::string_view provider_id,
                              std::string_view url);

// The INSERT of one endpoint row, on a connection the caller holds.
Status insert_endpoint_row(Connection& conn, models::AppType app, std::string_view provider_id,
                           std::string_view url, std::optional<std::int64_t> added_at);

// Inside the caller's transaction: for each entry whose URLs differ, snapshot the old rows,
// merge them into an existing row of the new URL (delete) or rename them. Returns the rows read
// before the changes. No lock of its own.
Result<std::vector<EndpointRow>> apply_endpoint_renames(Connection& tx,
                                                        std::string_view provider_id,
                                                        models::AppType app,
                                                        const EndpointRenames& renames);

// Fills the custom-endpoint maps of the listed providers from the app's rows (the failover
// listing only from queued providers). Rows of providers not in the map, or without metadata,
// are ignored; of duplicate URLs the latest added wins.
Status attach_endpoints(Connection& conn, models::AppType app, bool failover_only,
                        models::OrderedMap<models::Provider>& providers);

}  // namespace tallowby::database::dao
