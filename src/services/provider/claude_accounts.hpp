#pragma once
// What the Claude sign-in switch of official cards needs from the Claude account service (the
// managed accounts signed in through the program, each in its own folder, and the journal of a
// sign-in switch), as a record of functions filled by that service. Every member has a default
// meaning "no managed Claude account on this computer", so no sign-in switch happens until the
// account service fills the record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services::provider {

using Path = std::filesystem::path;

// What a sign-in switch leaves to undo it, owned by the caller until the write after it ends.
struct ClaudeLoginSwitch {
  enum class Kind : std::uint8_t {
    RestorePrevious,  // another login was replaced: switch back to it
    RestoreEmpty,     // there was no default sign-in: move the login back into its folder
  };
  Kind kind = Kind::RestorePrevious;
  std::string account_id;  // the previous account (RestorePrevious) or the switched-in one
  Path account_dir;
  friend bool operator==(const ClaudeLoginSwitch&, const ClaudeLoginSwitch&) = default;
};

// What `switch_account` replaced.
struct ClaudeAccountSwitchAnswer {
  enum class Kind : std::uint8_t { Nothing, WasEmpty, Replaced };
  Kind kind = Kind::Nothing;
  std::string previous_id;  // Replaced
  Path previous_dir;        // Replaced
};

// The account service's switch journal (`claude-account-snapshot.json`).
struct ClaudeAccountSnapshot {
  std::string state;  // "parked", "committed" or "done"
  std::string target_account;
  std::optional<std::string> previous_account;
};

// The whole snapshot file: the switch journal and the login expiries by identity key.
struct ClaudeSwitchSnapshot {
  std::optional<ClaudeAccountSnapshot> journal;
  std::map<std::string, std::int64_t> login_expiry;
};

struct ClaudeAccountService {
  // The account's folder below the application directory; none when the id is not 32
  // hexadecimal digits or the folder does not exist.
  std::function<std::optional<Path>(const Path& app_dir, const std::string& id)> account_dir;
  // Copies Claude Code's shared settings layer into one account folder, or into every account
  // folder of the application directory; failures are logged by the service.
  std::function<void(const Path& account_dir)> sync_shared_layer;
  std::function<void(const Path& app_dir)> sync_shared_layers;
  // Switches Claude Code's default sign-in to the account (refresh: only when that account is
  // the one in use) through the switch journal, under the service's locks.
  std::function<Result<ClaudeAccountSwitchAnswer>(
      const Path& home, const Path& app_dir, const std::string& id, const Path& dir, bool refresh)>
      switch_account;
  // Undoing a switch: the login moved back into its folder (the default sign-in left empty), or
  // a switch back to the previous account that also deletes its stashed login.
  std::function<Status(const Path& home, const Path& app_dir, const std::string& id,
                       const Path& dir)>
      move_login_back;
  std::function<Status(const Path& home, const Path& app_dir, const std::string& id,
                       const Path& dir)>
      switch_back;
  // Completes and removes the switch journal; failures are logged by the service.
  std::function<void(const Path& app_dir)> finish_pending_snapshot;
  std::function<std::optional<ClaudeAccountSnapshot>(const Path& app_dir)> load_snapshot;
  // Under the snapshot lock: loads the snapshot (missing or unreadable: empty), applies
  // `change`, saves it and answers it; a failed save is the error and leaves the file as it was.
  // The default answers an empty snapshot and saves nothing.
  std::function<Result<ClaudeSwitchSnapshot>(
      const Path& accounts_root, const std::function<void(ClaudeSwitchSnapshot&)>& change)>
      update_snapshot;
  // Completes or abandons a switch left unfinished, under the Claude account lock.
  std::function<Status(const Path& home, const Path& app_dir)> recover_unfinished_switch;
  // Whether Claude Code's global configuration is signed in to the account.
  std::function<bool(const std::string& id)> is_current_account;
  // The folder kept for a stashed login of the id (under "claude-login-stash").
  std::function<Path(const Path& app_dir, const std::string& id)> login_stash_dir;
  // The signed-in account's id in a Claude Code global configuration, or none.
  std::function<std::optional<std::string>(const json::Value& global_config)> signed_in_account;
  // Asks Claude Code to refresh its usage snapshot of the account (at most once every 600 s per
  // account); failures are the service's to log. The default runs nothing.
  std::function<void(const std::string& id)> refresh_cached_usage;
};

// `service` with each empty member given its default ("no such account on this computer").
ClaudeAccountService with_defaults(ClaudeAccountService service);

}  // namespace tallowby::services::provider
