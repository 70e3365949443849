#pragma once
// The account manager's two operations for the Codex switch (a card bound to a ChatGPT
// account): the managed login to install and the refresh token the Codex CLI holds before the
// login leaves. The switch is synchronous code; each call runs the manager's task on the
// runtime and waits for it, so it must be made from a thread that is not one of the runtime's
// (provider::codex_account_ops_on_threads gives it one).

#include <memory>

#include "tools/codex/direct_switch.hpp"

namespace tallowby::runtime {
class Runtime;
}

namespace tallowby::services::accounts::codex_oauth {

class CodexOAuthManager;

tools::codex::CodexAccountOps codex_switch_account_ops(std::shared_ptr<CodexOAuthManager> manager,
                                                       runtime::Runtime& runtime);

}  // namespace tallowby::services::accounts::codex_oauth
