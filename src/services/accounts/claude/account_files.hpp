#pragma once
// The files of the Claude accounts the program keeps side by side: the identity a Claude Code
// folder is signed in with, Claude Code's own sign-in status for a folder, whether an account's
// credentials are on this computer, the account's view and label, and the store file's text.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/account_store.hpp"
#include "services/provider/claude_accounts.hpp"

namespace tallowby::services::accounts::claude {

using claude_account::AccountData;
using claude_account::StoreFile;

struct ClaudeIdentity {
  std::string key;  // "<accountUuid>:<organizationUuid or nothing>"
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  friend bool operator==(const ClaudeIdentity&, const ClaudeIdentity&) = default;
};

// `oauthAccount` of `<folder>/.claude.json`; none when unreadable or without an account uuid.
std::optional<ClaudeIdentity> read_claude_identity(const std::filesystem::path& folder);
// The same from a parsed global configuration document.
std::optional<ClaudeIdentity> claude_identity_from_config(const json::Value& config);

struct AuthStatus {
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> subscription_type;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

// One Claude Code command for a managed account: argv without a shell, the variables to remove
// from the inherited environment (names, and prefixes of names), those to set, the working
// folder and the time after which the command's process group is killed.
struct ClaudeCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> remove_names;
  std::vector<std::string> remove_prefixes;
  std::vector<std::pair<std::string, std::string>> set;
  std::filesystem::path working_dir;
  std::chrono::milliseconds timeout{0};
};
using ClaudeCommandRunner =
    std::function<Result<platform::CapturedOutput>(const ClaudeCommand& command)>;

// The program's runner: the command started through `env -u NAME ...` (no shell), so that the
// removed variables never reach Claude Code, with `claude` looked up on PATH.
ClaudeCommandRunner system_claude_runner();

// The environment of every Claude Code command for a managed account: the provider variables
// removed, CLAUDE_CONFIG_DIR set to `config_dir`.
ClaudeCommand claude_account_command(const std::filesystem::path& config_dir,
                                     std::vector<std::string> args);

// `claude auth status --json` for the folder (20 s at most); none when it cannot run, hangs or
// prints no status object. A non-zero exit status does not matter.
std::optional<AuthStatus> claude_auth_status(const std::filesystem::path& config_dir,
                                             const ClaudeCommandRunner& runner);
// The status object between the first "{" and the last "}" of the output.
std::optional<AuthStatus> auth_status_from_output(std::string_view output);

// The folder is a directory holding a file `.credentials.json`.
bool claude_config_has_credentials(const std::filesystem::path& folder);

struct ClaudeAccountView {
  std::string key;
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> plan;
  std::optional<std::string> rate_limit_tier;
  std::int64_t added_at = 0;
  bool not_on_this_computer = false;
};

// `current_identity`: the identity key Claude Code itself is signed in with now.
ClaudeAccountView claude_account_view(const std::string& key, const AccountData& account,
                                      const std::filesystem::path& accounts_root,
                                      const std::optional<std::string>& current_identity);
std::string claude_account_label(const ClaudeAccountView& view);

// claude_accounts.json's text: {"version", "accounts"} (keys in byte order), two spaces.
std::string claude_store_text(const StoreFile& store);

// The two login-expiry updates of the switch snapshot, through the account service's locked
// load-change-save: one identity key's entry removed (saved also when there was none), or all.
Result<provider::ClaudeSwitchSnapshot> forget_claude_login_expiry(
    const provider::ClaudeAccountService& service, const std::filesystem::path& accounts_root,
    const std::string& key);
Result<provider::ClaudeSwitchSnapshot> clear_claude_login_expiries(
    const provider::ClaudeAccountService& service, const std::filesystem::path& accounts_root);

}  // namespace tallowby::services::accounts::claude
