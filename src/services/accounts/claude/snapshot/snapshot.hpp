#pragma once
// The journaled switch of Claude Code's default sign-in between managed Claude accounts: the
// state file "claude-account-snapshot.json" (the switch journal and each account's login
// expiry), the switch itself with its parking of the previous sign-in, the undo operations, and
// the recovery that completes or abandons a switch a crash cut short.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/claude_switch_journal.hpp"
#include "services/accounts/claude/material.hpp"

namespace tallowby::services::accounts::claude::snapshot {

using models::Journal;
using models::JournalStep;

struct State {
  std::optional<Journal> journal;
  std::map<std::string, std::int64_t> login_expiry;  // identity key -> ms since the epoch
  friend bool operator==(const State&, const State&) = default;
};

inline constexpr std::string_view kSnapshotFileName = "claude-account-snapshot.json";
Path snapshot_path(const Path& app_dir);

// Process-wide: the account lock serialises switches, undos, recovery and stash deletions; the
// snapshot lock guards every load-change-save of the state file.
std::mutex& claude_account_lock();
std::mutex& claude_snapshot_lock();

std::string state_text(const State& state);
// Missing, unreadable or invalid: the empty state.
State load_claude_account_snapshot(const Path& app_dir);
Status save_claude_account_snapshot(const Path& app_dir, const State& state);
// Load, change, save under the snapshot lock; answers the saved state.
Result<State> update_claude_account_snapshot(const Path& app_dir,
                                             const std::function<void(State&)>& change);

// Stores `journal` (step parked); answers the journal it replaced when that one was done.
Result<std::optional<Journal>> begin_claude_switch_journal(const Path& app_dir, Journal journal);
Status mark_claude_switch_committed(const Path& app_dir);
Status mark_claude_switch_done(const Path& app_dir, Journal journal);
Status restore_claude_switch_journal(const Path& app_dir, const std::optional<Journal>& journal);
Status clear_claude_switch_journal(const Path& app_dir);
Status clear_done_claude_journal(const Path& app_dir);
Status record_claude_login_expiry(const Path& app_dir, const std::string& key,
                                  const json::Value& credentials);
void record_claude_login_expiry_from_dir(const Path& app_dir, const std::string& key,
                                         const Path& config_dir);
void finish_pending_claude_snapshot(const Path& app_dir);

struct ClaudeSwitchContext {
  ClaudePaths default_location;
  Path app_dir;
  ClaudeCredentialStore store;
  // A managed account's configuration folder by identity key.
  std::function<std::optional<Path>(const std::string& key)> resolve_account;
  // Writes (or removes) "oauthAccount" of a global configuration document.
  std::function<Status(const Path& config, const std::optional<json::Value>& account)>
      write_profile;
  tools::claude_code::ClaudeLockTiming storage_lock = tools::claude_code::kStorageWriteLockTiming;
  tools::claude_code::ClaudeLockTiming refresh_lock = tools::claude_code::kOauthRefreshLockTiming;
  // From the start of locking to the write of the new default sign-in.
  std::chrono::milliseconds budget{30'000};
};

// The context over the real files: the home's default sign-in, the credentials file store, the
// store's accounts resolved through their folders' identities.
ClaudeSwitchContext file_switch_context(const Path& home, const Path& app_dir);

struct ClaudeSwitchOutcome {
  enum class Kind : std::uint8_t { NotSwitched, Switched, SwitchedAndParked };
  Kind kind = Kind::NotSwitched;
  std::string parked_key;  // SwitchedAndParked: whose sign-in was parked
  Path parked_dir;         // and where
};

Result<ClaudeSwitchOutcome> switch_claude_account(const ClaudeSwitchContext& ctx,
                                                  const std::string& target_key,
                                                  const Path& target_dir, bool refresh);
Status switch_back_to_claude_login(const ClaudeSwitchContext& ctx, const std::string& key,
                                   const Path& dir);
Status return_claude_login_to_account(const ClaudeSwitchContext& ctx, const std::string& key,
                                      const Path& dir);
Status park_claude_sign_in(const ClaudeSwitchContext& ctx, const json::Value& credentials,
                           const std::optional<json::Value>& profile, const std::string& owner_key,
                           const ClaudePaths& destination);
Status complete_claude_switch(const ClaudeSwitchContext& ctx, const Journal& journal,
                              const json::Value& target_profile);
// The caller holds claude_account_lock().
Status recover_unfinished_claude_switch(const ClaudeSwitchContext& ctx);
void discard_claude_login_stash(const ClaudeCredentialStore& store, const Path& app_dir,
                                const std::string& key);
// Deletes a stashed login: the credentials of its backup and of its configuration folder through
// the store (which may keep them outside the folder), then the stash folder. A folder that is no
// stash folder of `app_dir` is left alone; the first failure is the answer.
Status delete_claude_login_stash(const ClaudeCredentialStore& store, const Path& app_dir,
                                 const Path& config_dir);

bool claude_account_has_usable_sign_in(const Path& config_dir);
std::optional<ClaudePlan> read_claude_plan_from_dir(const Path& config_dir);

}  // namespace tallowby::services::accounts::claude::snapshot
