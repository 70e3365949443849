#pragma once
// Switching agy's sign-in to a stored account: the earlier sign-in stashed when no account holds
// it, pending add-account flows ended, the credential written and proved by reading it back
// (twice at most), the fallback file and the desktop scope brought in line. `switch_incomplete`
// stays set from the write until all of that is done, so an interrupted switch is finished by
// the next switch to the same account.

#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "services/accounts/agy/state.hpp"

namespace tallowby::services::accounts::agy_account {

awaitable<Status> switch_agy_account(AgyAccountState& state, std::string account_id);

// Clears the desktop scope, saves `switch_incomplete` false and publishes `account_id` as the
// current account. The caller holds the store lock.
awaitable<Status> finish_agy_switch(AgyAccountState& state, const std::string& account_id);

}  // namespace tallowby::services::accounts::agy_account
