#pragma once
// The sign-in centre's Claude kind: adding an account through Claude Code's own sign-in in a new
// private folder, completing it once the sign-in has ended (the store keyed by the folder's
// 32-hex id; a stored account of the same identity is the one a re-login replaces), the
// listing, the removal and the sign-out. Every operation is blocking and runs on a blocking
// worker; Claude Code's live files are rewritten by the caller.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/claude/account_files.hpp"
#include "services/accounts/claude/login.hpp"
#include "services/provider/claude_accounts.hpp"

namespace tallowby::services::accounts::claude {

struct ClaudeSigninEnv {
  Path home;
  ClaudeLoginHosts hosts;
  std::optional<std::string> proxy_url;
  provider::ClaudeAccountService accounts;
  // Runs Claude Code's own commands for an account folder (its sign-in status).
  ClaudeCommandRunner run_claude = system_claude_runner();
};

// Starts `claude auth login` in a new account folder and waits for its link (30 s at most);
// earlier Claude sign-ins are cancelled. `open_browser` false: the link is only shown.
Result<models::ManagedLoginStart> start_claude_signin(ClaudeAccountState& state,
                                                      const ClaudeSigninEnv& env,
                                                      bool open_browser);

// The link of a sign-in: the trimmed link file when it holds an https link, else none.
std::optional<std::string> read_claude_opened_url(const Path& file);

struct ClaudePolled {
  models::ManagedAuthAccount account;
  bool fresh = false;  // this poll stored it (a later poll answers the recorded account)
};
// None while the sign-in runs or another poll is storing it.
Result<std::optional<ClaudePolled>> poll_claude_signin(ClaudeAccountState& state,
                                                       const ClaudeSigninEnv& env,
                                                       const std::string& flow_id);

// True when a pending sign-in was removed (its folders go once its process has ended).
bool cancel_claude_signin(ClaudeAccountState& state, const std::string& flow_id);

// The stored accounts as the sign-in centre lists them: by label, case ignored.
std::vector<models::ManagedAuthAccount> claude_auth_accounts(ClaudeAccountState& state,
                                                             const ClaudeSigninEnv& env);

// Removes one account (its snapshot expiry and, for a valid id, its folders). A missing id is
// "claude.account.not_found"; a store that cannot be saved deletes nothing.
Status remove_claude_auth_account(ClaudeAccountState& state, const ClaudeSigninEnv& env,
                                  const std::string& id);
// Removes every account the same way.
Status sign_out_claude_accounts(ClaudeAccountState& state, const ClaudeSigninEnv& env);

}  // namespace tallowby::services::accounts::claude
