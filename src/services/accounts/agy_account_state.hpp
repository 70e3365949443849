#pragma once
// The Antigravity account manager as the provider service reaches it: the accounts stored on
// this computer, the account Antigravity is signed in to, and the switch of that sign-in. The
// account module fills the members; until it exists start-up registers the minimal state, which
// knows no account, so a card bound to one is refused ("agy.account.bound_missing") and every
// other card switches normally.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::services::accounts {

struct AgyAccountState {
  // Held for one listing and the switch that follows it, so the sign-in changes one at a time.
  std::mutex mu;
  // Ids (`sub`) of the accounts stored on this computer.
  std::function<Result<std::vector<std::string>>()> list_accounts;
  // The account Antigravity is signed in to now; none when it is signed out or unknown.
  std::function<Result<std::optional<std::string>>()> active_account;
  // Switches Antigravity's sign-in (credential entry and desktop files) to a stored account.
  std::function<Status(const std::string& account_id)> switch_account;
};

// No account on this computer, nobody signed in, and a switch that fails.
std::shared_ptr<AgyAccountState> make_minimal_agy_account_state();

}  // namespace tallowby::services::accounts
