#include "services/accounts/agy/state.hpp"

#include <algorithm>

#include "core/uuid.hpp"
#include "models/signin_records.hpp"
#include "platform/private_temp.hpp"

namespace tallowby::services::accounts::agy_account {

std::shared_ptr<AgyAccountState> load_agy_account_state(std::shared_ptr<AgyAccountState> state) {
  if (!state->snapshot) {
    state->snapshot = std::make_shared<AgyAccountSnapshot>();
  }
  if (state->runtime == nullptr) {
    state->runtime = &runtime::Runtime::global();
  }
  auto loaded = load_store(*state->sealing_keys, state->app_dir / kStoreFileName);
  state->store = std::move(loaded.store);
  state->loaded = loaded.state;
  publish_agy_account_snapshot(*state, std::nullopt);
  return state;
}

Status save_agy_accounts(AgyAccountState& state) {
  TRY_VOID(save_store(*state.sealing_keys, state.app_dir / kStoreFileName, state.loaded,
                      state.store));
  // A file that was moved aside or missing is ours from the first save on.
  state.loaded = StoreFileState::Loaded;
  publish_agy_account_snapshot(state, std::nullopt);
  return {};
}

Result<std::vector<std::string>> remove_locked_agy_accounts(AgyAccountState& state) {
  return remove_locked_accounts(*state.sealing_keys, state.store, &AccountData::credential,
                                [&] { return save_agy_accounts(state); });
}

AgyAccountSummary agy_account_summary(const AccountData& account) {
  return {account.sub, account.email, account.name, account.authenticated_at,
          account.requires_reauth};
}

std::vector<AgyAccountSummary> list_agy_accounts(const StoreFile& store) {
  std::vector<AgyAccountSummary> out;
  out.reserve(store.accounts.size());
  for (const auto& [id, account] : store.accounts) {
    out.push_back(agy_account_summary(account));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.authenticated_at < b.authenticated_at;
  });
  return out;
}

void publish_agy_account_snapshot(AgyAccountState& state,
                                  std::optional<std::optional<std::string>> current) {
  auto accounts = list_agy_accounts(state.store);
  std::lock_guard lock(state.snapshot->mu);
  if (current) {
    state.snapshot->current = std::move(*current);
  }
  if (state.snapshot->current && !state.store.accounts.contains(*state.snapshot->current)) {
    state.snapshot->current.reset();
  }
  state.snapshot->accounts = std::move(accounts);
}

std::filesystem::path agy_stash_path(const AgyAccountState& state) {
  return state.app_dir / models::agy::kLoginStashFileName;
}

Result<std::filesystem::path> agy_exit_status_path() {
  const auto dir = TRY(platform::private_temp_dir());
  return dir / ("tallowby_agy_exit_" + core::random_uuid_v4() + ".status");
}

}  // namespace tallowby::services::accounts::agy_account
