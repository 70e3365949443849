/*
 * Builds a balance environment from the application state, awaits the query with the given base
 * URL and key, and turns a query error into an `AppError`.
 */
#include "commands/balance.hpp"

#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "services/app_context.hpp"
#include "services/balance/balance.hpp"
#include "services/subscription/env.hpp"

namespace tallowby::commands {

awaitable<Result<models::UsageResult>> get_balance(std::shared_ptr<services::AppContext> state,
                                                   std::string base_url, std::string api_key) {
  // Held in the coroutine frame, so it stays alive while the query is suspended.
  const services::balance::BalanceEnv env = services::subscription::make_balance_env(*state);
  auto outcome = co_await services::balance::query_balance(env, base_url, api_key);
  if (!outcome) {
    co_return fail(AppError::message(std::move(outcome.error())));
  }
  co_return std::move(*outcome);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_balance, "state", "baseUrl", "apiKey");
