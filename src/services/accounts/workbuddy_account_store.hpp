#pragma once
// The WorkBuddy account store (workbuddy_accounts.json in the application directory): each
// account with a captured copy of WorkBuddy's sign-in files (`Bundle`, sealed at rest) from
// which it can be put back, and the ids the user removed. Loaded once at start-up by the
// WorkBuddy account state and saved after each change.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/account_records.hpp"
#include "models/record.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/account_protection.hpp"
#include "services/accounts/account_store.hpp"

namespace tallowby::services::accounts::workbuddy_account {

inline constexpr std::string_view kStoreFileName = "workbuddy_accounts.json";
inline constexpr std::string_view kLogTag = "WorkBuddyAccount";

// File contents in standard base64.
struct Bundle {
  std::string info;                                 // workbuddy-desktop.info
  std::map<std::string, std::string> observations;  // observation file name -> content
  std::optional<std::string> keyblob;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

struct AccountData {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> nickname;
  std::optional<std::string> plan;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> refresh_expires_at;
  Sealed<Bundle> bundle;
  std::int64_t added_at = 0;
  std::int64_t captured_at = 0;
  std::optional<models::WorkBuddyQuotaSnapshot> quota;
  friend bool operator==(const AccountData&, const AccountData&) = default;
};

struct StoreFile {
  std::uint32_t version = 0;
  std::map<std::string, AccountData> accounts;
  std::vector<std::string> dismissed;  // a set: unique, ascending
  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

const models::RecordDesc<Bundle>& record_desc(models::Tag<Bundle>);
const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>);
const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>);

std::filesystem::path store_path();  // <application directory>/workbuddy_accounts.json

LoadedStore<StoreFile> load_store(platform::CredentialStore& keys,
                                  const std::filesystem::path& path);
Status save_store(platform::CredentialStore& keys, const std::filesystem::path& path,
                  StoreFileState loaded_state, const StoreFile& store);

// An observation file: "workbuddy-desktop.info." + at least one character + ".observation.json",
// without "/", "\" or "..".
bool is_observation_file_name(std::string_view name);

// The decoded files of a bundle, or "WorkBuddy 账号副本已损坏: {}" when its base64 does not decode.
struct DecodedBundle {
  std::string info;
  std::map<std::string, std::string> observations;
  std::optional<std::string> keyblob;
};
Result<DecodedBundle> decode_bundle(const Bundle& bundle);

// What is recognised of a signed-in account (expiries in Unix seconds).
struct Identity {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> nickname;
  std::optional<std::string> plan;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> refresh_expires_at;
};

struct Capture : Identity {
  Bundle bundle;
};

// Stores a capture: a new id is added (added_at = captured_at = now); a stored one takes the
// new bundle and expiries, captured_at = now, and kind/nickname/plan only where the capture has
// them (added_at and quota kept). The id leaves `dismissed`.
void store_capture(StoreFile& store, Capture capture, std::int64_t now_secs);

// Deletes the account and adds its id to `dismissed`.
bool remove_account(StoreFile& store, std::string_view id);

models::ManagedAuthAccount to_managed_account(const AccountData& account,
                                              const std::optional<std::string>& default_id);

}  // namespace tallowby::services::accounts::workbuddy_account

TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::workbuddy_account::Bundle);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::workbuddy_account::AccountData);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::workbuddy_account::StoreFile);
