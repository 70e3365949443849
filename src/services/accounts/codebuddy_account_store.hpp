#pragma once
// The CodeBuddy account store (codebuddy_accounts.json in the application directory): each
// account with the complete text of CodeBuddy's sign-in file (sealed at rest), keyed
// "<uid>@<domain>"; and the login stash (codebuddy-login-stash.json), a safety copy of the last
// five sign-in files the account component set aside.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/account_protection.hpp"
#include "services/accounts/account_store.hpp"

namespace tallowby::services::accounts::codebuddy_account {

inline constexpr std::string_view kStoreFileName = "codebuddy_accounts.json";
inline constexpr std::string_view kStashFileName = "codebuddy-login-stash.json";
inline constexpr std::string_view kLogTag = "CodebuddyAccount";
inline constexpr std::size_t kStashLimit = 5;

struct AccountData {
  std::string uid;
  std::optional<std::string> domain;
  std::optional<std::string> nickname;
  std::optional<std::int64_t> refresh_expires_at;
  Sealed<std::string> raw;
  std::int64_t authenticated_at = 0;
  friend bool operator==(const AccountData&, const AccountData&) = default;
};

struct StoreFile {
  std::uint32_t version = 0;
  std::map<std::string, AccountData> accounts;
  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

// Entries are kept as read (any JSON value); the ones the program writes are objects with
// `raw` (UTF-8 text) or `raw_base64`, then `saved_at` (milliseconds).
struct StashFile {
  std::vector<json::Value> entries;
  friend bool operator==(const StashFile&, const StashFile&) = default;
};

const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>);
const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>);
const models::RecordDesc<StashFile>& record_desc(models::Tag<StashFile>);

std::filesystem::path store_path();  // <application directory>/codebuddy_accounts.json
std::filesystem::path stash_path();  // <application directory>/codebuddy-login-stash.json

LoadedStore<StoreFile> load_store(platform::CredentialStore& keys,
                                  const std::filesystem::path& path);
Status save_store(platform::CredentialStore& keys, const std::filesystem::path& path,
                  StoreFileState loaded_state, const StoreFile& store);

// "<uid>@<domain>", nothing after "@" without a domain.
std::string account_key(std::string_view uid, const std::optional<std::string>& domain);

struct Capture {
  std::string uid;
  std::optional<std::string> domain;
  std::optional<std::string> nickname;
  std::optional<std::int64_t> refresh_expires_at;
  std::string raw;
};

// Applies a captured sign-in; true when the store changed. A stored key takes a different raw
// text (with its refresh expiry) and a non-empty nickname that differs or fills a missing one;
// an unknown key is added only when `add` (authenticated_at = now).
bool apply_capture(StoreFile& store, Capture capture, bool add, std::int64_t now_secs);

// Puts a sign-in file's bytes into the stash: nothing for empty bytes or content already
// stashed; otherwise appends {raw|raw_base64, saved_at}, keeps the last five, and writes the
// stash (0600). A stash that could not be read and stayed in place is never overwritten.
Status stash_login(platform::CredentialStore& keys, const std::filesystem::path& path,
                   std::string_view bytes, std::int64_t now_millis);

// Loads the stash with its content members unsealed (for inspection and tests).
LoadedStore<StashFile> load_stash(platform::CredentialStore& keys,
                                  const std::filesystem::path& path);

// The sign-in centre's entry; `label` is the CodeBuddy account label.
models::ManagedAuthAccount to_managed_account(const std::string& key, const AccountData& account,
                                              std::string label, bool requires_reauth,
                                              const std::optional<std::string>& default_id);

}  // namespace tallowby::services::accounts::codebuddy_account

TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::codebuddy_account::AccountData);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::codebuddy_account::StoreFile);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::codebuddy_account::StashFile);
