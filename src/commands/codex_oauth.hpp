#pragma once
// The ChatGPT (Codex) accounts' own commands: `get_codex_oauth_quota` (the account's Codex
// usage, cached for the tray) and `get_codex_oauth_models` (the account's model list), and the
// tray refresh's Codex-account query over the same steps.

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

inline constexpr std::string_view kCodexQuotaTool = "codex_oauth";

awaitable<Result<json::Value>> get_codex_oauth_quota(const CommandContext& ctx,
                                                     std::shared_ptr<services::AppContext> state,
                                                     std::optional<std::string> account_id);
awaitable<Result<json::Value>> get_codex_oauth_models(const CommandContext& ctx,
                                                      std::shared_ptr<services::AppContext> state,
                                                      std::optional<std::string> account_id);

// The tray's Codex-account item over the context's manager (none: "no such account").
AccountQuotaQuery codex_account_quota_query(std::shared_ptr<services::AppContext> state);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_codex_oauth_quota, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_codex_oauth_models, "state", "accountId");
