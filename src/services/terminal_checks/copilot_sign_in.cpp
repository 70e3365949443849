#include "services/terminal_checks/copilot_sign_in.hpp"

#include <future>

#include "core/runtime.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/terminal_checks/launch_checks.hpp"

namespace tallowby::services::terminal_checks {

awaitable<Result<std::optional<terminal::GitHubSignIn>>> copilot_terminal_sign_in(
    std::shared_ptr<accounts::copilot::CopilotAuthState> state, models::Provider provider) {
  using Out = std::optional<terminal::GitHubSignIn>;
  auto id = copilot_bound_account_id(provider);
  if (!id) {
    co_return Out();
  }
  auto held = co_await state->lock.lock_shared();
  // Refreshes the account's Copilot token when it needs it; the terminal goes on either way.
  auto refreshed = co_await state->manager->get_valid_copilot_token(*id);
  (void)refreshed;
  auto accounts = co_await state->manager->accounts_snapshot();
  auto it = accounts.find(*id);
  if (it == accounts.end()) {
    co_return fail(copilot_bound_missing(provider));
  }
  co_return Out(terminal::GitHubSignIn{.token = it->second.github_token,
                                       .host = it->second.github_domain});
}

Result<std::optional<terminal::GitHubSignIn>> copilot_terminal_sign_in_blocking(
    runtime::Runtime& rt, std::shared_ptr<accounts::copilot::CopilotAuthState> state,
    const models::Provider& provider) {
  using Answer = Result<std::optional<terminal::GitHubSignIn>>;
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  rt.spawn([](std::shared_ptr<std::promise<Answer>> promise,
              std::shared_ptr<accounts::copilot::CopilotAuthState> state,
              models::Provider provider) -> awaitable<void> {
    auto signed_in = co_await copilot_terminal_sign_in(std::move(state), std::move(provider));
    promise->set_value(std::move(signed_in));
  }(std::move(promise), std::move(state), provider));
  return answer.get();
}

}  // namespace tallowby::services::terminal_checks
