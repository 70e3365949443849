#pragma once
// The Antigravity account service as start-up assembles it: the state over the real Secret
// Service, agy's files and the application context; the provider service's view of it (the
// account list, the account agy uses and the verified switch); and the usage slots it fills.

#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::accounts {
struct AgyAccountState;
}

namespace tallowby::services::accounts::agy_account {

struct AgyAccountState;

std::shared_ptr<AgyAccountState> open_agy_account_state(AppContext& context);

// Fills the provider service's record from the state (each call runs the service's operation to
// its end on the runtime, from a worker thread).
void fill_agy_account_hooks(accounts::AgyAccountState& hooks,
                            std::shared_ptr<AgyAccountState> state);

// Starts the desktop app (no arguments, detached) for a sign-in there:
// "agy.account.desktop_launch_unavailable" without a path, "agy.account.desktop_launch_failed"
// with the system's text when it cannot start.
Status launch_agy_desktop_app(const std::optional<std::filesystem::path>& exe);

// The usage services' Antigravity live query (no cache, nothing recorded).
void bind_agy_usage_services(AppContext& context, std::shared_ptr<AgyAccountState> state);

}  // namespace tallowby::services::accounts::agy_account
