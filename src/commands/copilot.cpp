/*
 * Answers the interface's Copilot calls by settling on an account id, handing it to the account
 * manager and turning the reply into JSON. The model and usage commands share one order: take the
 * read lock, get the manager, then go through models_of or usage_of, which also turn the manager's
 * errors into AppError text. The CLI command instead starts from the user the CLI has signed in
 * and matches that user against the stored accounts.
 */
#include "commands/copilot.hpp"

#include "core/fs.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/cli_account.hpp"
#include "tools/copilot/providers_file.hpp"

namespace tallowby::commands {

namespace {

namespace cp = services::accounts::copilot;

// Only the display text crosses over, so callers of these commands cannot branch on the error's
// Kind.
AppError display_error(const cp::CopilotAuthError& e) { return AppError::message(e.display()); }

// Takes the manager by reference, so the caller must keep it alive until this coroutine ends;
// account_id is taken by value and lives in the coroutine's own frame.
awaitable<Result<json::Value>> models_of(cp::CopilotAuthManager& manager, std::string account_id) {
  auto view = co_await manager.list_copilot_models(std::move(account_id));
  if (!view) {
    co_return fail(display_error(view.error()));
  }
  co_return proxy::providers::copilot_model_list_json(*view);
}

awaitable<Result<json::Value>> usage_of(cp::CopilotAuthManager& manager, std::string account_id) {
  auto usage = co_await manager.fetch_copilot_usage(std::move(account_id));
  if (!usage) {
    co_return fail(display_error(usage.error()));
  }
  co_return cp::copilot_usage_json(*usage);
}

// Call with the state's lock held. The returned shared_ptr stays in the caller's frame and keeps
// the manager alive across its awaits, which models_of and usage_of rely on.
Result<std::shared_ptr<cp::CopilotAuthManager>> manager_of(const CopilotAuthState& state) {
  if (!state.manager) {
    return fail(AppError::message("Copilot account manager is not available"));
  }
  return state.manager;
}

std::filesystem::path copilot_cli_home() {
  std::optional<std::string> override_dir;
  // Without an override in the settings, copilot_home gets an empty optional beside the home
  // directory.
  if (auto dir = settings::config_dir_override(models::AppType::Copilot)) {
    override_dir = dir->string();
  }
  return tools::copilot::copilot_home(core::fs::get_home_dir(), override_dir);
}

}  // namespace

awaitable<Result<json::Value>> copilot_get_models(std::shared_ptr<CopilotAuthState> state) {
  // Must stay a named local: it lives until the coroutine ends, so the read lock covers the awaits
  // below as well.
  auto held = co_await state->lock.lock_shared();
  CO_TRY_ASSIGN(auto manager, manager_of(*state));
  // No migration first: a pending single-token store has no default account yet.
  auto account = co_await manager->effective_default_copilot_account_id();
  // Without a default account the call ends here with GitHubTokenInvalid, and no model list is
  // requested.
  if (!account) {
    co_return fail(
        display_error(cp::CopilotAuthError::of(cp::CopilotAuthError::Kind::GitHubTokenInvalid)));
  }
  co_return co_await models_of(*manager, std::move(*account));
}

awaitable<Result<json::Value>> copilot_get_models_for_account(
    std::shared_ptr<CopilotAuthState> state, std::string account_id) {
  auto held = co_await state->lock.lock_shared();
  CO_TRY_ASSIGN(auto manager, manager_of(*state));
  // The id goes to the manager unchecked, with no fallback to the default account.
  co_return co_await models_of(*manager, std::move(account_id));
}

awaitable<Result<json::Value>> copilot_get_usage(std::shared_ptr<CopilotAuthState> state) {
  auto held = co_await state->lock.lock_shared();
  CO_TRY_ASSIGN(auto manager, manager_of(*state));
  // Has to come before the default account is looked up, since a store still waiting for migration
  // has none. A failed migration returns its own error instead of GitHubTokenInvalid.
  if (auto migrated = co_await manager->ensure_copilot_legacy_migrated(); !migrated) {
    co_return fail(display_error(migrated.error()));
  }
  auto account = co_await manager->effective_default_copilot_account_id();
  if (!account) {
    co_return fail(
        display_error(cp::CopilotAuthError::of(cp::CopilotAuthError::Kind::GitHubTokenInvalid)));
  }
  co_return co_await usage_of(*manager, std::move(*account));
}

awaitable<Result<json::Value>> copilot_get_usage_for_account(
    std::shared_ptr<CopilotAuthState> state, std::string account_id) {
  auto held = co_await state->lock.lock_shared();
  CO_TRY_ASSIGN(auto manager, manager_of(*state));
  co_return co_await usage_of(*manager, std::move(account_id));
}

awaitable<Result<json::Value>> copilot_cli_signed_in_account(
    std::shared_ptr<CopilotAuthState> state) {
  std::string public_domain;
  if (state->manager) {
    public_domain = state->manager->env().hosts.github_domain;
  }
  // The CLI's file is read before the lock is taken.
  auto user = tools::copilot::read_copilot_cli_signed_in_user(copilot_cli_home(), public_domain);
  // Comes before the manager check, so a missing manager is an error only when the CLI has a
  // signed-in user; otherwise the answer is null.
  if (!user) {
    co_return json::Value(nullptr);
  }
  auto held = co_await state->lock.lock_shared();
  CO_TRY_ASSIGN(auto manager, manager_of(*state));
  (void)co_await manager->ensure_copilot_legacy_migrated();
  // The migration's result is dropped above, so unlike in copilot_get_usage a failure there does
  // not end the call, and the match runs on whatever accounts are listed.
  const auto accounts = co_await manager->list_accounts();
  co_return cp::copilot_cli_signed_in_account_json(cp::match_copilot_cli_account(
      std::move(user->login), std::move(user->github_domain), accounts));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::copilot_get_models, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::copilot_get_models_for_account, "state",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::copilot_get_usage, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::copilot_get_usage_for_account, "state",
                                 "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::copilot_cli_signed_in_account, "state");
