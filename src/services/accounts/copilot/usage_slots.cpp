/*
 * Fills two callbacks in the provider usage slots with coroutines that ask the Copilot account
 * manager. One resolves the default account id, the other fetches an account's usage and reduces
 * it to four figures. Both return a plain message error when the manager is gone or its call
 * fails.
 */
#include "services/accounts/copilot/usage_slots.hpp"

#include "services/accounts/copilot/manager.hpp"
#include "services/provider/usage.hpp"

namespace tallowby::services::accounts::copilot {

void bind_copilot_usage_services(provider::UsageServices& slots,
                                 std::shared_ptr<CopilotAuthManager> manager) {
  // The callbacks hold only a weak reference, so binding them does not extend the manager's life;
  // each call locks it for its own duration.
  std::weak_ptr<CopilotAuthManager> weak = manager;
  slots.copilot_default_account = [weak]() -> awaitable<Result<std::optional<std::string>>> {
    auto m = weak.lock();
    if (!m) {
      co_return fail(AppError::message("Copilot account manager is not available"));
    }
    // Migration must succeed first, otherwise the default would be read from unmigrated accounts.
    if (auto migrated = co_await m->ensure_copilot_legacy_migrated(); !migrated) {
      co_return fail(AppError::message(migrated.error().display()));
    }
    co_return co_await m->effective_default_copilot_account_id();
  };
  slots.copilot_usage =
      [weak](const std::string& account_id) -> awaitable<Result<provider::CopilotUsageFigures>> {
    auto m = weak.lock();
    if (!m) {
      co_return fail(AppError::message("Copilot account manager is not available"));
    }
    auto usage = co_await m->fetch_copilot_usage(account_id);
    if (!usage) {
      co_return fail(AppError::message(usage.error().display()));
    }
    const QuotaDetail& premium = usage->quota_snapshots.premium_interactions;
    co_return provider::CopilotUsageFigures{.plan = usage->copilot_plan,
                                            .quota_reset_date = usage->quota_reset_date,
                                            .entitlement = premium.entitlement,
                                            .remaining = premium.remaining};
  };
}

}  // namespace tallowby::services::accounts::copilot
