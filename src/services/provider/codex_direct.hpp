#pragma once
// Codex's direct switch as the rest of the program reaches it: the account manager's calls on
// threads of their own (so synchronous switch code can wait for the asynchronous manager), the
// switch for the mode controller's operations, and the previews that tell which login Codex
// will hold after a switch. The file-level work is tools/codex/direct_switch.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mode/live_state.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/codex/official_login.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

class CodexOfficialModels;

// Each operation runs on a dedicated thread the caller waits for; a thread that dies answers
// "Codex OAuth token 获取线程异常退出" or "Codex OAuth live 凭据采纳线程异常退出". Empty
// members stay empty (no account manager: no such account on this computer).
tools::codex::CodexAccountOps codex_account_ops_on_threads(tools::codex::CodexAccountOps ops);
// The context's account manager's operations on threads of their own; null without a manager.
std::shared_ptr<const tools::codex::CodexAccountOps> codex_account_ops_for(AppContext& context);
// The same operations as a value; empty members without a manager.
tools::codex::CodexAccountOps codex_accounts_of(AppContext& context);

// The switch environment of the program: the context's database and settings, the home
// application folder and Codex's folder.
tools::codex::CodexSwitchEnv codex_switch_env_for(AppContext& context);
// `env` with the official model list's stand-in for the live auth.json value; callers that keep
// the list (the mode controller) switch through this.
tools::codex::CodexSwitchEnv with_official_models_auth(tools::codex::CodexSwitchEnv env,
                                                       const CodexOfficialModels& models);

// Resolve, plan and apply under the operation name ("switch", "apply", "attach", "enter",
// "detach", "exit").
Status switch_codex_direct(AppContext& context, std::string_view op,
                           const models::Provider* previous, const models::Provider& target,
                           mode::PendingTarget write_context);

// The auth.json value Codex would hold after switching to `target` (none: no file). The
// accounts are those the switch itself uses (`codex_account_ops_for`), so a card bound to a
// signed-in account shows that account's managed login.
Result<std::optional<json::Value>> preview_codex_auth_after_switch(
    const tools::codex::CodexSwitchEnv& env, const tools::codex::CodexAccountOps& accounts,
    const models::Provider* previous, const tools::codex::CodexSwitchTarget& target);

// The login Codex will read after the switch (by its credential store) as the official model
// list keys it, or why there is none.
Result<tools::codex::OfficialLoginOrReason> predict_codex_login_after_switch(
    const tools::codex::CodexSwitchEnv& env, const tools::codex::CodexAccountOps& accounts,
    const models::Provider* previous,
    const tools::codex::CodexSwitchTarget& target);

// The official-model-list identity of the login Codex will read after the switch (by its
// credential store); none when there is none or it cannot be known.
Result<std::optional<std::string>> predict_codex_login_identity(
    const tools::codex::CodexSwitchEnv& env, const tools::codex::CodexAccountOps& accounts,
    const models::Provider* previous,
    const tools::codex::CodexSwitchTarget& target);

}  // namespace tallowby::services::provider
