#pragma once
// The quota queries' environment taken from the application context: the shared outbound
// client, the service origins, the sign-in files of the tools (with the user's folder
// overrides as they stand now) and the slots other account services fill.

#include "services/subscription/queries.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::subscription {

QueryEnv make_query_env(AppContext& ctx);

}  // namespace tallowby::services::subscription

namespace tallowby::services::balance {
struct BalanceEnv;
}

namespace tallowby::services::subscription {

balance::BalanceEnv make_balance_env(AppContext& ctx);

// Fills the usage roads' empty subscription and balance slots with these services, bound to the
// context (which owns the slots' record).
void bind_quota_services(AppContext& ctx);

}  // namespace tallowby::services::subscription
