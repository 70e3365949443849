#pragma once
// The Codex official model list as the mode controller uses it: the list a takeover of an
// official card publishes in its stack catalogue (for the login Codex will hold after the
// write), and the periodic check that keeps the list of that login fresh. The start-up task runs
// the check; the takeover writer asks for the list.

#include <optional>

#include "core/async.hpp"
#include "core/result.hpp"
#include "takeover/writer.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/codex/official_login.hpp"

namespace tallowby::services::provider {
class CodexOfficialModels;
}

namespace tallowby::takeover {

// The program's one official list (the home application folder, Codex's folder, the backend).
services::provider::CodexOfficialModels& codex_official_models(AppContext& context);

// What Codex's credential store is known to hold: "auto" reads the file, the keyring is
// unavailable here, other stores are not known.
tools::codex::CodexCredentialStoreLogin codex_credential_store_login(
    const tools::codex::CodexSwitchEnv& env);

// The official list for a takeover write of `target`: resolved for the login Codex will hold
// after the write (the bundled list, or unavailable, when there is none), with the accounts
// the write itself uses. Blocking.
Result<tools::codex::CodexOfficialModelsForLogin> official_models_for_takeover(
    services::provider::CodexOfficialModels& list, const tools::codex::CodexSwitchEnv& env,
    const tools::codex::CodexAccountOps& accounts, const models::Provider* previous,
    const tools::codex::CodexSwitchTarget& target);

// The login under which Codex's proxied requests reach the ChatGPT backend: Codex routed
// (attached) to an official card, or one on the official login, with stack members; none
// otherwise. Errors are texts.
awaitable<Result<std::optional<tools::codex::CodexOfficialModelsLogin>>>
predict_codex_official_login(AppContext& context);

// One check: fetches the predicted login's list when it is due, else notes the cache ready
// (either may raise the list's changed flag). Failures are logged.
awaitable<void> check_codex_official_models(AppContext& context);

}  // namespace tallowby::takeover
