#pragma once
// The failover queue of each proxy-capable tool: membership is the in_failover_queue flag of a
// provider row and the order its sort index (none counted as 999999), then its id. Callers: the
// failover commands, the tray, and the database core's failover snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/record.hpp"

namespace tallowby::database::dao {

inline constexpr std::string_view kFailoverLogTarget = "tallowby_lib::database::dao::failover";

// One queue entry as the interface lists it.
struct FailoverQueueItem {
  std::string provider_id;
  std::string provider_name;
  std::optional<std::uint64_t> sort_index;    // written as null when none
  std::optional<std::string> provider_notes;  // left out when none

  friend bool operator==(const FailoverQueueItem&, const FailoverQueueItem&) = default;
};
const models::RecordDesc<FailoverQueueItem>& record_desc(models::Tag<FailoverQueueItem>);

// The tool's queue in order, on a connection the caller holds. Any unreadable row (a NULL name,
// a negative sort index) fails the whole listing.
Result<std::vector<FailoverQueueItem>> failover_queue_items(Connection& conn, models::AppType app);
// The same under the connection lock.
Result<std::vector<FailoverQueueItem>> get_failover_queue(const Database& db, models::AppType app);

// Puts the provider into the queue; an unknown provider changes nothing.
Status set_failover_queued(const Database& db, models::AppType app, std::string_view provider_id);
// Takes the provider out of the queue and forgets its health record, both under one hold of the
// lock (no transaction: a failure of the second leaves the flag cleared).
Status remove_from_failover_queue(const Database& db, models::AppType app,
                                  std::string_view provider_id);

// The queued providers as full records in queue order, on a connection the caller holds (inside
// its transaction). Unreadable rows are logged and left out.
Result<std::vector<models::Provider>> failover_queue_providers(Connection& conn,
                                                               models::AppType app);

// "PRAGMA main.data_version" of the connection; it changes when another connection has
// committed to the file since this one last asked.
Result<std::int64_t> read_data_version(Connection& conn);

}  // namespace tallowby::database::dao

TALLOWBY_RECORD_EXTERN(::tallowby::database::dao::FailoverQueueItem);
