#pragma once
// The xAI accounts' own commands: `get_xai_oauth_models` (the account's model list) and
// `get_xai_oauth_quota` (the account's Grok Build quota, cached for the tray), and the tray
// refresh's xAI-account query over the same steps.

#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "commands/subscription.hpp"
#include "core/json.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

awaitable<Result<json::Value>> get_xai_oauth_models(const CommandContext& ctx,
                                                    std::shared_ptr<services::AppContext> state,
                                                    std::optional<std::string> account_id);
awaitable<Result<json::Value>> get_xai_oauth_quota(const CommandContext& ctx,
                                                   std::shared_ptr<services::AppContext> state,
                                                   std::optional<std::string> account_id);

// The tray's xAI-account item over the context's manager (none: "no such account").
AccountQuotaQuery xai_account_quota_query(std::shared_ptr<services::AppContext> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_xai_oauth_models, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_xai_oauth_quota, "state", "accountId");
