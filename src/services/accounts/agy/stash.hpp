#pragma once
// The login stash (agy-login-stash.json): sign-ins of agy that no stored account holds, kept
// before anything overwrites agy's entry, so the flows can write them back.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "services/accounts/agy/current_login.hpp"

namespace tallowby::services::accounts::agy_account {

Status put_stashed_login(const AgyAccountState& state, std::string_view key, std::string_view raw);
Status stash_unrecognized_login(const AgyAccountState& state, std::string_view raw);

// Stashes a sign-in no stored account holds (under its id, else "unrecognized"), then refreshes
// the store from it without adding an account. The caller holds the store lock and saves when
// the second member is true.
Result<std::pair<std::optional<std::string>, bool>> stash_agy_login(AgyAccountState& state,
                                                                    const AgyLogin& login,
                                                                    std::string_view raw);

// Removes the stashed sign-in of an account now stored; problems are only logged.
void drop_stashed_login(const AgyAccountState& state, std::string_view account_id);

}  // namespace tallowby::services::accounts::agy_account
