// The sign-in centre's Antigravity kind over the Antigravity account store: removing one account
// or signing every one out (each id remembered once in `dismissed`, its e-mail in
// `dismissed_emails`; agy's own credential entry is left alone) and cancelling an add-account
// flow (its sign-in process ended, the previous sign-in restored).

#include <algorithm>

#include "commands/auth_kinds.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/accounts/agy/state.hpp"

namespace tallowby::commands::auth::detail {

namespace {

namespace ag = services::accounts::agy_account;

Result<std::shared_ptr<ag::AgyAccountState>> agy_state(const AuthDeps& deps) {
  auto state = deps.agy ? deps.agy() : nullptr;
  if (!state) {
    return fail(AppError::message("Antigravity account state is not available"));
  }
  return state;
}

// Moves the account out of the store into the dismissed lists.
void dismiss_agy_account(ag::StoreFile& store, const std::string& id,
                         const ag::AccountData& account) {
  if (std::find(store.dismissed.begin(), store.dismissed.end(), id) == store.dismissed.end()) {
    store.dismissed.push_back(id);
  }
  if (account.email && !account.email->empty()) {
    store.dismissed_emails[id] = *account.email;
  }
}

}  // namespace

awaitable<Result<bool>> agy_cancel(const AuthDeps& deps, const std::string& device_code) {
  auto state = CO_TRY(agy_state(deps));
  const bool cancelled = co_await ag::cancel_agy_login(*state, device_code);
  co_return cancelled;
}

awaitable<Status> agy_remove(const AuthDeps& deps, const std::string& account_id) {
  auto state = CO_TRY(agy_state(deps));
  auto guard = co_await state->store_mu.lock();
  auto it = state->store.accounts.find(account_id);
  if (it == state->store.accounts.end()) {
    co_return fail(AppError::message(fmt::format("找不到这个 Antigravity 账号: {}", account_id)));
  }
  ag::AccountData removed = std::move(it->second);
  state->store.accounts.erase(it);
  dismiss_agy_account(state->store, account_id, removed);
  co_return ag::save_agy_accounts(*state);
}

awaitable<Status> agy_logout(const AuthDeps& deps) {
  auto state = CO_TRY(agy_state(deps));
  auto guard = co_await state->store_mu.lock();
  auto accounts = std::exchange(state->store.accounts, {});
  for (const auto& [id, account] : accounts) {
    dismiss_agy_account(state->store, id, account);
  }
  co_return ag::save_agy_accounts(*state);
}

}  // namespace tallowby::commands::auth::detail
