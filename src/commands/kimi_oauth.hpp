/*
 * Declares the account commands as coroutines yielding a `Result`, together with the runners that
 * bind them to the interface's argument names. The commands share one `KimiOAuthState`, through
 * which the steps of a sign-in meet: polling and cancelling pick their flow by its id. The service
 * types are only forward-declared, so including this header does not bring in the account service.
 */
#pragma once
// The Kimi Code account commands: the device sign-in (`kimi_oauth_start`, `kimi_oauth_poll`,
// `kimi_oauth_cancel`), the account list, use and removal, an account's model list and its
// quota. Bodies are the Kimi account service's; this layer builds its environment from the
// application context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"

namespace tallowby::services::accounts::kimi {
// An incomplete type is enough here, since the commands only pass a `shared_ptr` to it; code that
// uses the state needs the service's header.
class KimiOAuthState;
struct KimiOAuthEnv;
}  // namespace tallowby::services::accounts::kimi

namespace tallowby::services::provider {
// The underlying type must be the same as in the full definition, or the two declarations do not
// compile together. Fixing it here lets the region be passed by value without that definition.
enum class KimiRegion : std::uint8_t;
}

namespace tallowby::commands {

using services::accounts::kimi::KimiOAuthState;

// Callers need the full `KimiOAuthEnv` definition, as it is returned by value.
services::accounts::kimi::KimiOAuthEnv kimi_oauth_env(const services::AppContext& context);

awaitable<Result<json::Value>> kimi_oauth_start(const CommandContext& ctx,
                                                std::shared_ptr<KimiOAuthState> state,
                                                services::provider::KimiRegion region,
                                                std::optional<std::string> account_id);
awaitable<Result<json::Value>> kimi_oauth_poll(const CommandContext& ctx,
                                               std::shared_ptr<KimiOAuthState> state,
                                               std::string flow_id);
// True or false is the service's own answer, passed through unchanged.
awaitable<Result<bool>> kimi_oauth_cancel(std::shared_ptr<KimiOAuthState> state,
                                          std::string flow_id);
awaitable<Result<json::Value>> kimi_oauth_status(const CommandContext& ctx,
                                                 std::shared_ptr<KimiOAuthState> state,
                                                 bool identify);
awaitable<Result<json::Value>> kimi_oauth_use_account(const CommandContext& ctx,
                                                      std::shared_ptr<KimiOAuthState> state,
                                                      std::string account_id);
// Takes the Kimi switch lock first and fails without removing anything when the lock is not
// obtained. A caller that already holds that lock must not await this.
awaitable<Result<json::Value>> kimi_oauth_remove(const CommandContext& ctx,
                                                 std::shared_ptr<KimiOAuthState> state,
                                                 std::string account_id);
awaitable<Result<json::Value>> kimi_oauth_models(const CommandContext& ctx,
                                                 std::shared_ptr<KimiOAuthState> state,
                                                 std::string account_id);
awaitable<Result<json::Value>> kimi_oauth_quota(const CommandContext& ctx,
                                                std::shared_ptr<KimiOAuthState> state,
                                                std::string account_id);

}  // namespace tallowby::commands

// The argument names here and in the instantiations of kimi_oauth.cpp must stay the same and in
// the same order; change both together.
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_start, "state", "region", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_poll, "state", "flowId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_cancel, "state", "flowId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_status, "state", "identify");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_use_account, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_remove, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_models, "state", "accountId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::kimi_oauth_quota, "state", "accountId");
