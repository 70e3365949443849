#pragma once
// The Antigravity account store (agy_accounts.json in the application directory): the saved
// accounts keyed by `sub`, the accounts the user removed, and the unfinished-switch flag. The
// Antigravity account state loads it once at start-up and saves it after each change; the
// sign-in in `credential` is sealed at rest.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/quota_records.hpp"
#include "models/record.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/account_protection.hpp"
#include "services/accounts/account_store.hpp"

namespace tallowby::services::accounts::agy_account {

inline constexpr std::string_view kStoreFileName = "agy_accounts.json";
inline constexpr std::string_view kLogTag = "AgyAccount";

struct AccountData {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  // The tool's sign-in as read from its credential entry; opaque (null is a value too).
  Sealed<json::Value> credential;
  std::int64_t authenticated_at = 0;
  bool requires_reauth = false;
  std::optional<models::SubscriptionQuota> last_quota;
  friend bool operator==(const AccountData&, const AccountData&) = default;
};

struct StoreFile {
  std::uint32_t version = 0;
  std::map<std::string, AccountData> accounts;
  std::vector<std::string> dismissed;  // stored order kept; a sub may repeat
  std::map<std::string, std::string> dismissed_emails;
  bool switch_incomplete = false;
  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>);
const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>);

std::filesystem::path store_path();  // <application directory>/agy_accounts.json

// Loads the store (Part of the shared account-store rules: missing = empty, unparsable = moved
// aside, unreadable = left alone and never overwritten) and unseals the credentials; one that
// cannot be unsealed stays sealed and is written back unchanged.
LoadedStore<StoreFile> load_store(platform::CredentialStore& keys,
                                  const std::filesystem::path& path);
// Seals the credentials of a copy and writes it (version 1, 0600).
Status save_store(platform::CredentialStore& keys, const std::filesystem::path& path,
                  StoreFileState loaded_state, const StoreFile& store);

bool is_dismissed(const StoreFile& store, std::string_view sub);

struct SigninFacts {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  json::Value credential;
};

// Takes in a sign-in. A stored account refreshes its email/name when the sign-in has them and,
// when the credential differs, takes it and clears `requires_reauth` (`authenticated_at` kept).
// A new account is added when `explicit_add` (which also clears its sub from the removal lists)
// or when its sub was not removed; a removed sub only gets its e-mail recorded. True when the
// store changed.
bool take_in_signin(StoreFile& store, SigninFacts facts, bool explicit_add, std::int64_t now_secs);

// Deletes the account, appends its sub to `dismissed` and records its e-mail when known.
bool remove_account(StoreFile& store, std::string_view sub);

// The sign-in centre's entry: login = email, else name, else "Google (" + first 6 of sub + ")".
std::string account_label(const AccountData& account);
models::ManagedAuthAccount to_managed_account(const AccountData& account,
                                              const std::optional<std::string>& default_id);

}  // namespace tallowby::services::accounts::agy_account

TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::agy_account::AccountData);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::agy_account::StoreFile);
