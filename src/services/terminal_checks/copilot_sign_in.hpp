#pragma once
// The GitHub sign-in a Copilot card's terminal starts with: the bound account's token made
// valid first, then the account's GitHub token and domain looked up under the read side of the
// Copilot account state.

#include <memory>
#include <optional>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/provider.hpp"
#include "services/terminal/provider_terminals.hpp"

namespace tallowby::runtime {
class Runtime;
}
namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}

namespace tallowby::services::terminal_checks {

// None for a card that is not bound to a GitHub account; "copilot.account.bound_missing" when
// the bound account is not stored.
awaitable<Result<std::optional<terminal::GitHubSignIn>>> copilot_terminal_sign_in(
    std::shared_ptr<accounts::copilot::CopilotAuthState> state, models::Provider provider);

// The same from a blocking worker: runs on the runtime's I/O threads and waits for the answer.
Result<std::optional<terminal::GitHubSignIn>> copilot_terminal_sign_in_blocking(
    runtime::Runtime& rt, std::shared_ptr<accounts::copilot::CopilotAuthState> state,
    const models::Provider& provider);

}  // namespace tallowby::services::terminal_checks
