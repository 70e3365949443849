#pragma once
// The folders of the managed Claude accounts below the application directory
// ("claude-accounts/<id>/config", its ".prev" backup, the login stashes) and the account store
// claude_accounts.json with its lock.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "services/accounts/account_store.hpp"

namespace tallowby::services::accounts::claude {

using Path = std::filesystem::path;

inline constexpr std::string_view kClaudeLogTarget = "tallowby_lib::services::claude_account";

// Held around every read-modify-write of claude_accounts.json.
std::mutex& claude_accounts_lock();

// 32 lower-case hex digits of a random version-4 UUID.
std::string new_claude_account_id();
Path claude_accounts_root(const Path& app_dir);
Path claude_account_path(const Path& app_dir, const std::string& id);
Path claude_account_config_dir(const Path& app_dir, const std::string& id);
// The sibling named "<last component>.prev".
Path claude_account_backup_dir(const Path& dir);
// "claude-login-stash/<16 hex of SHA-256(key)>/config".
Path claude_login_stash_config_dir(const Path& app_dir, const std::string& key);
bool is_claude_login_stash_config_dir(const Path& app_dir, const Path& dir);

// The folder is absolute, holds no "..", lies under "claude-accounts" and is not Claude Code's
// own default folder; a Message error naming the first broken rule otherwise.
Status validate_claude_account_dir(const Path& app_dir, const Path& dir, const Path& home);
bool same_path_ignoring_case(const Path& a, const Path& b);

Path claude_store_path(const Path& app_dir);
LoadedStore<claude_account::StoreFile> load_claude_account_store(const Path& app_dir);
// The caller holds claude_accounts_lock(); an unreadable store left in place is never
// overwritten.
Status save_claude_account_store(const Path& app_dir, StoreFileState loaded,
                                 const claude_account::StoreFile& store);

// The stored account's configuration folder when its id is valid, the folder passes the checks
// and exists; none otherwise.
std::optional<Path> claude_account_dir(const Path& app_dir, const std::string& id,
                                       const Path& home);

struct ClaudePlan {
  std::optional<std::string> subscription_type;
  std::optional<std::string> rate_limit_tier;
  friend bool operator==(const ClaudePlan&, const ClaudePlan&) = default;
};
// Saves a changed plan of a stored account (nothing without a subscription type).
void record_claude_account_plan(const Path& app_dir, const std::string& id,
                                const ClaudePlan& plan);

// A cancelled sign-in's folders: the backup of the configuration folder, then the account folder.
void remove_claude_login_dirs(const Path& account_dir, const Path& config_dir);
// A managed account's folders, removed on a blocking worker; an id that is not 32 lower-case hex
// digits removes nothing. Failures are logged, never answered.
awaitable<void> delete_claude_account_dirs(std::string id, Path app_dir);

}  // namespace tallowby::services::accounts::claude
