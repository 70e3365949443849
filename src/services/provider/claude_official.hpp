#pragma once
// The sign-in switch of official Claude Code cards bound to a managed Claude account: making
// such a card current also switches Claude Code's own sign-in to that account, before the
// journaled write of its settings. The switch survives only a write that succeeded or whose
// journal was published (recovery completes it); otherwise it is undone, and a switch cut short
// by an exit is completed, kept or undone at the next start. The account service itself is the
// `ClaudeAccountService` record (claude_accounts.hpp).

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "services/provider/claude_accounts.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::services::provider {

// Why sign-in switching is not available here: "wsl" (Claude Code runs inside a WSL
// distribution: never on this platform), "overrideDir" (the user set a Claude Code configuration
// folder); none otherwise.
std::optional<std::string> claude_account_switch_blocker();

// Whether the program may switch Claude Code's sign-in here, why not, and the account Claude
// Code is signed in with now (under `home`): {"active", "blocked", "live"}, nulls for what is
// missing. Never fails.
json::Value claude_login_switch_status(const std::filesystem::path& home);

// The managed account an official card is bound to ("claude_official"), when its id is not empty.
std::optional<std::string> claude_official_bound_account(const models::Provider& provider);

// Switches Claude Code's sign-in to the card's account. No switch for a blocker, an unbound card
// or an account that is not on this computer; the account service's error is returned unchanged
// and the caller then writes nothing.
Result<std::optional<ClaudeLoginSwitch>> switch_claude_official_login(
    const ClaudeAccountService& accounts, const models::Provider& provider);

// Undoes a switch after a failed write, unless Claude Code's journal was published (the
// recovery completes the write, so the new sign-in stays). False when undoing failed: the
// switch journal then stays for the next start.
bool undo_claude_login_switch(const ClaudeAccountService& accounts,
                              const ClaudeLoginSwitch& change);

// After the write: a failed write with a switch undoes it (stopping when that fails);
// otherwise the switch journal is closed.
void finish_claude_account_switch(const ClaudeAccountService& accounts,
                                  const std::optional<ClaudeLoginSwitch>& change,
                                  bool write_succeeded);

// The folder of a stashed login of `id` whose global configuration is signed in to exactly
// that account.
std::optional<Path> find_claude_login_stash(const ClaudeAccountService& accounts,
                                            const Path& app_dir, const std::string& id);

// Start-up: completes, keeps or undoes a sign-in switch an exit cut short, then closes its
// journal. Errors are logged and never stop the start.
void finish_claude_official_switch_at_startup(const ClaudeAccountService& accounts,
                                              const database::Database& db);
// Runs the completion on a thread of its own, then re-synchronises every account's shared
// settings layer; start-up does not wait for it.
void start_claude_switch_completion(ClaudeAccountService accounts, database::Database db);

// After the auth centre signed an account in again: when Claude Code uses that account, the
// fresh login is put in place.
void refresh_relogged_claude_login(const ClaudeAccountService& accounts, const std::string& id,
                                   const Path& account_dir);

}  // namespace tallowby::services::provider
