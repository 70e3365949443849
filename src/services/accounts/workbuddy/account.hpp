#pragma once
// WorkBuddy accounts: the shared state ("workbuddyState"), WorkBuddy's files, the capture of its
// current sign-in with the recognition of its account, the write check (WorkBuddy closed, its
// sign-in lock not fresh), the switch with roll-back, import, listing, the live state and the
// prepared new logins. Every operation holds the store mutex from the capture to the save; the
// pending-login and re-login slots are taken only inside it, one at a time. All are blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/workbuddy/wbipc.hpp"
#include "services/accounts/workbuddy_account_store.hpp"

namespace tallowby::platform {
class CredentialStore;
}

namespace tallowby::services::accounts::workbuddy {

namespace store = workbuddy_account;

inline constexpr std::string_view kInfoFile = "workbuddy-desktop.info";
inline constexpr std::string_view kLoggedOutMarker = "workbuddy-desktop.info.logged-out";
inline constexpr std::string_view kLockFile = ".workbuddy-desktop.info.workbuddy.lock";
inline constexpr std::string_view kStashFile = "workbuddy-login-stash.json";
inline constexpr std::string_view kLogTarget = "tallowby_lib::services::workbuddy_account";

struct WorkbuddySignInPaths {
  std::filesystem::path auth_dir;
  std::filesystem::path keyblob;
  std::filesystem::path account_snapshot;
  std::filesystem::path discovery;  // wbipc/endpoint.json
};
// $XDG_DATA_HOME/CodeBuddyExtension/Data/Public/auth, and the files in WorkBuddy's
// configuration folder.
WorkbuddySignInPaths workbuddy_paths();

using WorkbuddyIdentity = store::Identity;

struct NotSignedIn {};
struct RecognizedSignIn {
  WorkbuddyIdentity identity;
  store::Bundle bundle;
};
struct UnrecognizedSignIn {
  store::Bundle bundle;
};
using CapturedSignIn = std::variant<NotSignedIn, RecognizedSignIn, UnrecognizedSignIn>;

// A stored account as the commands show it (without its files and quota).
struct WorkbuddyAccountSummary : store::Identity {
  std::int64_t added_at = 0;
  std::int64_t captured_at = 0;
  bool expired = false;
};

struct PendingNewLogin {
  std::optional<std::string> target_id;
  std::optional<std::string> info_at_start;
  std::optional<std::string> account_at_start;
  std::chrono::steady_clock::time_point started;
};

struct ReloginOutcome {
  std::int64_t id = 0;
  std::string target_id;
  std::string target_login;
  std::string account_id;
  std::string login;
  bool same_account = false;
  bool created = false;
  std::chrono::steady_clock::time_point recorded;
};

struct WorkbuddyAccountState {
  std::filesystem::path app_dir;
  WorkbuddySignInPaths paths;
  std::shared_ptr<platform::CredentialStore> keys;
  std::function<bool()> running_probe;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  // The local interface: its role labels and the bound of one quota query.
  WbipcRoles wbipc_roles;
  std::chrono::milliseconds wbipc_limit{20'000};

  std::mutex store_mutex;
  store::StoreFile store;
  StoreFileState store_state = StoreFileState::Missing;
  // The account id the state keeps beside the store (cleared when that account is removed).
  std::optional<std::string> current_account;

  std::mutex pending_mutex;
  std::optional<PendingNewLogin> pending;
  std::mutex outcome_mutex;
  std::optional<ReloginOutcome> outcome;
};

std::shared_ptr<WorkbuddyAccountState> new_workbuddy_account_state(
    std::filesystem::path app_dir, WorkbuddySignInPaths paths,
    std::shared_ptr<platform::CredentialStore> keys, std::function<bool()> running_probe);

// ---- values -----------------------------------------------------------------------------------
std::optional<std::string> json_text_value(const json::Value* value);
std::optional<std::int64_t> workbuddy_epoch_seconds(const json::Value* value);
bool is_workbuddy_observation_name(std::string_view name);
Result<std::string> decode_bundle_part(std::string_view text);

// ---- capture ------------------------------------------------------------------------------------
std::optional<WorkbuddyIdentity> recognise_workbuddy_sign_in(std::string_view bytes);
Result<CapturedSignIn> capture_workbuddy_sign_in(const WorkbuddyAccountState& state);
// The "account" object of WorkBuddy's current sign-in file.
std::optional<json::Value> read_workbuddy_sign_in_account(const WorkbuddyAccountState& state);

WorkbuddyAccountSummary workbuddy_account_summary(const store::AccountData& account);
WorkbuddyAccountSummary upsert_workbuddy_account(store::StoreFile& file,
                                                 const WorkbuddyIdentity& identity,
                                                 const store::Bundle& bundle);
std::string workbuddy_account_label(const WorkbuddyAccountSummary& summary);
Status save_workbuddy_accounts(WorkbuddyAccountState& state);
Status stash_workbuddy_login(const WorkbuddyAccountState& state, const store::Bundle& bundle);

// ---- WorkBuddy running, writing ---------------------------------------------------------------
// Whether a process named "WorkBuddy" or "WorkBuddy-app" (ASCII case ignored; /proc/<pid>/comm
// or the file name of /proc/<pid>/exe) runs under `proc_root`.
bool workbuddy_process_running(const std::filesystem::path& proc_root);
bool workbuddy_is_running();
Status check_workbuddy_writable(const WorkbuddyAccountState& state);

// ---- switch ---------------------------------------------------------------------------------------
Status write_workbuddy_sign_in(const WorkbuddyAccountState& state, const store::Bundle& bundle);
Result<bool> verify_workbuddy_sign_in(const WorkbuddyAccountState& state,
                                      const store::Bundle& bundle);
Status switch_workbuddy_account(WorkbuddyAccountState& state, const std::string& id);

// ---- import, listing, new logins ------------------------------------------------------------------
std::optional<PendingNewLogin> take_matching_pending_login(WorkbuddyAccountState& state,
                                                           const WorkbuddyIdentity& identity,
                                                           const store::Bundle& bundle);
WorkbuddyAccountSummary collect_workbuddy_login(WorkbuddyAccountState& state,
                                                const PendingNewLogin& pending,
                                                const WorkbuddyIdentity& identity,
                                                const store::Bundle& bundle);

struct WorkbuddyImport {
  WorkbuddyAccountSummary account;
  bool created = false;
};
struct WorkbuddyListing {
  std::vector<WorkbuddyAccountSummary> accounts;
  std::optional<std::string> current;
};
struct WorkbuddyLiveState {
  bool running = false;
  bool signed_in = false;
  bool recognized = false;
  bool imported = false;
  std::optional<std::string> uncollected_login;
  std::optional<ReloginOutcome> reauth;
};

Result<WorkbuddyImport> import_current_workbuddy_account(WorkbuddyAccountState& state);
Result<WorkbuddyListing> list_workbuddy_accounts(WorkbuddyAccountState& state);
WorkbuddyLiveState read_workbuddy_live_state(WorkbuddyAccountState& state);
Result<std::optional<WorkbuddyAccountSummary>> prepare_workbuddy_new_login(
    WorkbuddyAccountState& state, const std::optional<std::string>& target_id);
// Removes the accounts whose sign-in no key of the user opens (the start-over of locked
// accounts, after the user confirmed it; not remembered as dismissed) and saves; the ids removed.
Result<std::vector<std::string>> remove_locked_workbuddy_accounts(WorkbuddyAccountState& state);
// Removes the account, remembers its id as dismissed, saves, answers the accounts left.
Result<WorkbuddyListing> remove_workbuddy_account(WorkbuddyAccountState& state,
                                                  const std::string& id);

models::ManagedAuthAccount workbuddy_account_to_auth_account(
    const WorkbuddyAccountSummary& summary, const std::optional<std::string>& current);

// The sign-in centre's tasks (and the bodies of the import and prepare commands): the entry of
// the imported account with `created`, and the entry of the account a preparation kept.
struct WorkbuddyAuthImport {
  models::ManagedAuthAccount account;
  bool created = false;
};
Result<WorkbuddyAuthImport> import_workbuddy_auth_account(WorkbuddyAccountState& state);
Result<std::optional<models::ManagedAuthAccount>> prepare_workbuddy_auth_login(
    WorkbuddyAccountState& state, const std::optional<std::string>& target_id);

json::Value to_json(const WorkbuddyLiveState& live);
json::Value to_json(const ReloginOutcome& outcome);

AppError workbuddy_error(std::string_view key);

}  // namespace tallowby::services::accounts::workbuddy
