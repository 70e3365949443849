#pragma once
// Whether a card may join its tool's failover queue: every card in the queue must be reachable
// through the local proxy, and the Antigravity cards of one queue must speak the protocol of the
// gateway the tool is routed to. The failover-queue commands show the refusal text as it is.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "database/dao/failover.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::services::provider {

// The card when it is eligible, else the message the interface shows (database and settings
// failures as their display text).
std::expected<models::Provider, std::string> check_failover_eligibility(
    const database::Database& db, models::AppType app, const std::string& id);

// The queue entries that can be used: their card is among the tool's readable cards (unreadable
// rows are logged under `label` and left out) and can be routed through the local proxy. The
// queue order is kept; nothing is removed from the database.
Result<std::vector<database::dao::FailoverQueueItem>> usable_failover_entries(
    const database::Database& db, models::AppType app,
    std::vector<database::dao::FailoverQueueItem> queue, std::string_view label);

}  // namespace tallowby::services::provider
