#pragma once
// The sign-in centre's CodeBuddy kind: an add-account flow that collects the current sign-in,
// counts CodeBuddy as signed out and opens its login terminal; the poll that stores the new
// sign-in once CodeBuddy has written it; the status, the removal and the flow's cancel. Every
// operation is blocking and runs on a blocking worker.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/codebuddy/account.hpp"
#include "services/accounts/signin_checks.hpp"

namespace tallowby::services::accounts::codebuddy {

// The lifetime of an add-account flow; exactly this long still counts as in time.
inline constexpr std::chrono::seconds kCodebuddyFlowLifetime{900};

// What a flow keeps of the sign-in that was active when it started.
CodeBuddyLoginBaseline codebuddy_previous_login(const CodebuddyLogin& login);

// Ends earlier flows (restoring what they signed out), collects the current sign-in, marks
// CodeBuddy signed out, registers the flow and opens the terminal; the flow id. When the terminal
// cannot be opened the flow is cancelled and its error answered.
Result<models::ManagedLoginStart> start_codebuddy_signin(
    CodebuddyAccountState& state, const std::function<Status()>& open_terminal);

// None while CodeBuddy holds no new sign-in (the same account in the same session, whatever its
// token, is none); the stored account once it does.
Result<std::optional<models::ManagedAuthAccount>> poll_codebuddy_signin(
    CodebuddyAccountState& state, const std::string& device_code);

Result<models::ManagedAuthStatus> codebuddy_auth_status(CodebuddyAccountState& state);

// Removes the account and every quota-cache entry of it, then saves.
Status remove_codebuddy_auth_account(CodebuddyAccountState& state, const std::string& key);

}  // namespace tallowby::services::accounts::codebuddy
