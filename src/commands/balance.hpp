#pragma once
// `get_balance`: the account balance of a base URL and key typed in the provider form.

#include <memory>
#include <string>

#include "commands/handler.hpp"
#include "models/usage_result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// The balance result as the vendor's answer gave it (successful or failed); fails only when the
// request could not be completed.
awaitable<Result<models::UsageResult>> get_balance(std::shared_ptr<services::AppContext> state,
                                                   std::string base_url, std::string api_key);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_balance, "state", "baseUrl", "apiKey");
