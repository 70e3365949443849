#pragma once
// CodeBuddy accounts: the per-process state ("codebuddyState"), the reading of CodeBuddy's
// sign-in file, the logged-out marker and the program's own record of it, the sign-in lock that
// every writer of the sign-in file takes, the switch to a stored account, and the restore and
// cancel of an unfinished add-account flow. Lock order: the store mutex, then the sign-in lock.
// Every operation here is blocking and runs on a blocking worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "models/account_records.hpp"
#include "models/quota_records.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/codebuddy_account_store.hpp"

namespace tallowby::platform {
class CredentialStore;
}

namespace tallowby::services::accounts::codebuddy {

namespace store = codebuddy_account;

inline constexpr std::string_view kSignInFile = "Tencent-Cloud.coding-copilot.info";
inline constexpr std::string_view kLoggedOutMarker = "Tencent-Cloud.coding-copilot.info.logged-out";
inline constexpr std::string_view kSignInLock = ".Tencent-Cloud.coding-copilot.info.workbuddy.lock";
inline constexpr std::string_view kLoginMarkerFile = "codebuddy-login-marker.txt";
inline constexpr std::string_view kLogTarget = "tallowby_lib::services::codebuddy_account";

struct CodebuddySignIn {
  std::optional<std::int64_t> refresh_expires_at;  // Unix milliseconds
  std::string uid;
  std::optional<std::string> domain;
  std::optional<std::string> nickname;
  std::optional<std::string> session_state;
  std::optional<std::string> access_token;
  std::string raw;
};

struct NoSignIn {};
struct LoggedOut {};
struct Unrecognized {
  std::string bytes;  // empty when the file could not be read
};
using CodebuddyLogin = std::variant<NoSignIn, LoggedOut, CodebuddySignIn, Unrecognized>;

// The sign-in lock's waits; tests shorten them.
struct LockTimings {
  std::chrono::milliseconds stale_after{10'000};
  std::chrono::milliseconds wait_limit{5'000};
  std::chrono::milliseconds poll{100};
};

// An add-account flow that wrote the logged-out marker (`marker`: the stamp written), with the
// sign-in that was active when it started (its raw text, account key and access token) and the
// moment it started.
struct PendingLogin {
  std::filesystem::path auth_dir;
  std::optional<std::string> marker;
  // The sign-in the flow started from (as CodeBuddyLoginBaseline holds it).
  std::optional<std::string> previous_raw;
  std::optional<std::string> previous_key;
  std::optional<std::string> previous_session_state;
  std::chrono::steady_clock::time_point started{};
};

using models::CredentialStatus;

// A quota answer as the interface receives it.
struct CodebuddyQuota {
  CredentialStatus credential_status = CredentialStatus::Valid;
  bool success = false;
  std::optional<std::string> plan_name;
  bool is_paid = false;
  bool enterprise = false;
  bool unlimited = false;
  double total = 0;
  double remaining = 0;
  double used = 0;
  std::optional<std::vector<models::WorkBuddyCreditExpiry>> expiries;
  std::optional<std::string> error;
  std::int64_t queried_at = 0;
};

struct CodebuddyAccountState {
  std::filesystem::path app_dir;
  std::filesystem::path auth_dir;
  std::shared_ptr<platform::CredentialStore> keys;
  LockTimings lock_timings;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };

  // The account store; held from the read of the sign-in file to the save.
  std::mutex store_mutex;
  store::StoreFile store;
  StoreFileState store_state = StoreFileState::Missing;

  // Add-account flows by device code.
  std::mutex pending_mutex;
  std::map<std::string, PendingLogin> pending;

  // Quota answers by (account key, language), with the moment of the query.
  std::mutex quota_mutex;
  std::map<std::pair<std::string, std::string>,
           std::pair<std::chrono::steady_clock::time_point, CodebuddyQuota>>
      quota_cache;
};

// TALLOWBY_CODEBUDDY_AUTH_DIR when set and not empty, else
// $XDG_DATA_HOME/CodeBuddyExtension/Data/Public/auth.
std::filesystem::path codebuddy_auth_dir();

// Builds the state and loads codebuddy_accounts.json from `app_dir`. Never fails.
std::shared_ptr<CodebuddyAccountState> new_codebuddy_account_state(
    std::filesystem::path app_dir, std::filesystem::path auth_dir,
    std::shared_ptr<platform::CredentialStore> keys);

std::int64_t now_millis();

// Never fails: every problem maps to one of the outcomes.
CodebuddyLogin read_codebuddy_login(const CodebuddyAccountState& state);
// The same reading of given bytes (a sign-in file that exists and is not blank).
CodebuddyLogin classify_codebuddy_sign_in(std::string bytes);

Status stash_codebuddy_login(const CodebuddyAccountState& state, std::string_view bytes);
// Writes one stamp into CodeBuddy's logged-out marker and codebuddy-login-marker.txt.
Result<std::string> mark_codebuddy_logged_out(const CodebuddyAccountState& state,
                                              std::string_view sign_in_bytes);
void clear_codebuddy_login_marker(const CodebuddyAccountState& state);

bool is_stale_lock_file(const std::filesystem::path& path, std::chrono::milliseconds stale_after);

// The held sign-in lock; removes the lock entry when dropped.
class CodebuddySignInLock {
 public:
  explicit CodebuddySignInLock(std::filesystem::path path) : path_(std::move(path)) {}
  CodebuddySignInLock(CodebuddySignInLock&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  CodebuddySignInLock& operator=(CodebuddySignInLock&&) = delete;
  ~CodebuddySignInLock();

 private:
  std::filesystem::path path_;
};

// Takes the lock at <auth_dir>/.Tencent-Cloud.coding-copilot.info.workbuddy.lock (a directory
// made with mkdir). Any entry at that path, directory or file, counts as held; one older than
// `stale_after` is removed with a warning. Fails "codebuddy.account.locked" after `wait_limit`.
Result<CodebuddySignInLock> lock_codebuddy_sign_in(const std::filesystem::path& auth_dir,
                                                   const LockTimings& timings = {});

// Records a signed-in login into `store`: the key (none when not stored and not inserted) and
// whether the store changed.
std::pair<std::optional<std::string>, bool> upsert_codebuddy_account(store::StoreFile& store,
                                                                     const CodebuddyLogin& login,
                                                                     bool insert);
// Saves the state's store (the caller holds the store mutex).
Status save_codebuddy_accounts(CodebuddyAccountState& state);

struct CodebuddyAccountView {
  std::optional<std::int64_t> refresh_expires_at;
  std::string id;
  std::string uid;
  std::optional<std::string> domain;
  std::optional<std::string> nickname;
  std::int64_t authenticated_at = 0;
  bool expired = false;
};

CodebuddyAccountView build_codebuddy_account_view(const std::string& key,
                                                  const store::AccountData& account,
                                                  std::int64_t now_ms);
Result<CodebuddyAccountView> codebuddy_account_view(const store::StoreFile& store,
                                                    const std::string& key);
std::vector<CodebuddyAccountView> list_codebuddy_account_views(const store::StoreFile& store);
std::string codebuddy_account_login_label(const CodebuddyAccountView& view);
models::ManagedAuthAccount codebuddy_account_to_auth_account(
    const store::StoreFile& store, const CodebuddyAccountView& view,
    const std::optional<std::string>& default_key);

enum class CodebuddyLiveState : std::uint8_t { None, LoggedOut, Collected, Uncollected, Unrecognized };
std::string_view live_state_name(CodebuddyLiveState state);
struct CodebuddyLiveStatus {
  CodebuddyLiveState state = CodebuddyLiveState::None;
  std::optional<std::string> account_id;
  std::optional<std::string> label;
  std::optional<std::string> domain;
};
CodebuddyLiveStatus codebuddy_live_status(CodebuddyLiveState state,
                                          const CodebuddySignIn* sign_in);

// The bodies of the import and live-status commands (they take the store mutex).
Result<models::ManagedAuthAccount> import_current_codebuddy_account(CodebuddyAccountState& state);
Result<CodebuddyLiveStatus> read_codebuddy_live_status(CodebuddyAccountState& state);

Status switch_codebuddy_account(CodebuddyAccountState& state, const std::string& key);
// Removes the accounts whose sign-in no key of the user opens (the start-over of locked
// accounts, after the user confirmed it) and saves; the keys removed.
Result<std::vector<std::string>> remove_locked_codebuddy_accounts(CodebuddyAccountState& state);
// Removes CodeBuddy's logged-out marker when it still holds `expected`; true when removed.
Result<bool> restore_codebuddy_login(const std::filesystem::path& auth_dir,
                                     const std::string& expected,
                                     const LockTimings& timings = {});
Result<bool> undo_codebuddy_login_marker(const CodebuddyAccountState& state,
                                         const PendingLogin& pending);
// Ends an add-account flow: the logged-out marker it wrote is removed and, when CodeBuddy's
// sign-in file no longer holds a sign-in, the one the flow started from is written back. True
// when the flow existed; a failed restore keeps the flow so that a later cancel tries again.
Result<bool> cancel_codebuddy_login(CodebuddyAccountState& state, const std::string& device_code);

// The localised errors of the CodeBuddy account operations.
AppError codebuddy_error(std::string_view key);

}  // namespace tallowby::services::accounts::codebuddy
