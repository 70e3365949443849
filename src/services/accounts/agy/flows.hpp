#pragma once
// Add-account flows: each sign-in attempt (agy's ACP sign-in, a terminal running agy, the
// desktop app) remembers the sign-in it replaced and writes it back when it is abandoned, but
// never over a sign-in that appeared meanwhile; chained attempts keep the one from before the
// first. A finished sign-in is adopted as an account and made agy's current one.

#include <filesystem>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "services/accounts/agy/acp_login.hpp"
#include "services/accounts/agy/current_login.hpp"

namespace tallowby::services::accounts::agy_account {

struct AgyFlowStart {
  std::string flow_id;
  std::optional<std::filesystem::path> status_path;
  std::int64_t expires_in = 600;
  bool new_account = false;
};

// Stops a flow's `agy acp --login` and waits for its watcher; nothing for other flows.
awaitable<void> stop_flow_acp_login(AgyAccountState& state, const AgyLoginFlow& flow);
// Empties the flow map, stops every flow and answers the first saved sign-in.
awaitable<std::optional<PreviousAgyLogin>> drain_agy_login_flows(AgyAccountState& state);
// A desktop or terminal flow.
awaitable<Result<AgyFlowStart>> begin_agy_add_account_flow(AgyAccountState& state,
                                                           AgyFlowKind kind);
// The display identity of a sign-in: its e-mail, else its name.
std::optional<std::string> agy_account_identity(const AgyLogin& login);
// Takes agy's active sign-in into the store before a new sign-in begins (an account stored or
// refreshed, the tray's copy republished). The caller holds the store lock.
awaitable<Status> prepare_agy_add_account(AgyAccountState& state);
// An ACP flow: earlier flows ended, the active sign-in stored, `agy acp --login` started (on a
// blocking worker) and its link read; a failed start restores the earlier flows' sign-in.
struct AgyAcpFlowStart {
  std::string flow_id;
  AgyPasteData link;
  std::int64_t expires_in = 600;
};
awaitable<Result<AgyAcpFlowStart>> begin_agy_acp_flow(AgyAccountState& state,
                                                      AcpLoginSetup setup);
awaitable<bool> cancel_agy_login(AgyAccountState& state, std::string flow_id);
// Writes `previous` back only into an empty credential; problems are logged.
awaitable<void> restore_agy_login_after_flow(AgyAccountState& state,
                                             std::optional<PreviousAgyLogin> previous);
// The exit clean-up: every flow ended and its sign-in restored.
awaitable<void> restore_all_agy_logins(AgyAccountState& state);
// Stores a sign-in a flow produced (a dismissed account too) and makes it current. The caller
// holds the store lock.
awaitable<Result<std::optional<AgyAccountSummary>>> adopt_agy_login_as_account(
    AgyAccountState& state, const AgyLogin& login);

// The paste command: a bare code or this sign-in's callback address to the flow's agy.
awaitable<Status> submit_agy_paste(AgyAccountState& state, std::string flow_id,
                                   std::string value);

AppError agy_login_expired();

}  // namespace tallowby::services::accounts::agy_account
