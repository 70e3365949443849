#pragma once
// The Copilot slots of the provider usage roads, filled from the Copilot account manager.

#include <memory>

namespace tallowby::services::provider {
struct UsageServices;
}

namespace tallowby::services::accounts::copilot {

class CopilotAuthManager;

// `copilot_default_account` (the effective default after the legacy migration) and
// `copilot_usage` (the premium-interactions quota of the account's user record).
void bind_copilot_usage_services(provider::UsageServices& slots,
                                 std::shared_ptr<CopilotAuthManager> manager);

}  // namespace tallowby::services::accounts::copilot
