#pragma once
// The Qoder sign-in: the Qoder CLI's own `login` run in an isolated configuration folder, the
// sign-in URL it prints published (only on the edition's service domains), its end awaited
// (600 s, 64 KiB of output at most; the CLI's process group killed on failure), the new login
// confirmed with a status run and saved into the catalogue. Callers: the Qoder sign-in commands.

#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/accounts/qoder/qoder_auth.hpp"

namespace tallowby::services::accounts::qoder {

// The flow id; "A Qoder login is already in progress for this edition" while one runs.
awaitable<Result<std::string>> start_qoder_login(std::shared_ptr<QoderAuthState> state,
                                                 bool cn_edition,
                                                 std::optional<std::string> account_id,
                                                 QoderLoginOptions options);
// "Qoder login expired or was cancelled" for an unknown flow.
Result<QoderLoginProgress> poll_qoder_login(QoderAuthState& state, const std::string& flow_id);
// Stops the flow's task and waits until it ended.
awaitable<void> cancel_qoder_login(QoderAuthState& state, std::string flow_id);

}  // namespace tallowby::services::accounts::qoder
