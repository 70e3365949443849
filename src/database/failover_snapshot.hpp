#pragma once
// The failover snapshot: an app's current provider and its failover queue, read together in one
// deferred transaction. With a watch connection (a second, read-only connection to the file) the
// result is cached per app and reused while "PRAGMA main.data_version" and the inputs stay the
// same; without one the read runs on the main connection every time. The mode controller asks
// for it whenever it assembles an app's routing data.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "database/dao/failover.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::database {

struct FailoverSnapshot {
  std::optional<models::Provider> current;  // none when no row matched
  std::vector<dao::FailoverQueueItem> queue;
  // The same queue as full records (unreadable rows left out), for the proxy's routing.
  std::vector<models::Provider> queue_providers;
};

// The watch slot of a handle opened on a file (see database.cpp), over a read-only connection.
std::shared_ptr<DatabaseCaches::WatchSlot> make_watch_slot(Connection read_only);

// `route_provider_id` and `settings_provider_id` are the two candidates handed to
// dao::failover_current_rows unchanged.
Result<FailoverSnapshot> read_failover_snapshot(
    const Database& db, models::AppType app, const std::optional<std::string>& route_provider_id,
    const std::optional<std::string>& settings_provider_id);

// How many times the watch slot read the tables (cache misses); 0 for a handle without one.
// For diagnostics and tests.
std::uint64_t failover_snapshot_reads(const Database& db);

}  // namespace tallowby::database
