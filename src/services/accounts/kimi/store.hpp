#pragma once
// The program's own store of the Kimi Code accounts, `kimi_accounts.json` in the application
// folder: who each account is (user id, nickname, avatar, the fingerprint of the tokens the
// identity was read with) and which primary-account logins the user dismissed. Loading goes
// through the shared account-store loader (a damaged file is moved aside, an unreadable one is
// never overwritten); each change is a load, change and save under the store's own file lock.
// Callers: the Kimi sign-in, listing, quota and removal, and the provider list's nicknames.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "models/record.hpp"
#include "services/accounts/account_store.hpp"

namespace tallowby::services::accounts::kimi {

inline constexpr std::string_view kPrimaryAccount = "managed:kimi-code";
inline constexpr std::string_view kStoreLogTag = "KimiAccounts";

struct Identity {
  std::string user_id;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::optional<std::string> token;  // refresh-token fingerprint
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct KimiAccountsStore {
  std::uint32_t version = 0;  // written back as read
  std::map<std::string, Identity> accounts;
  std::vector<std::string> dismissed;
  friend bool operator==(const KimiAccountsStore&, const KimiAccountsStore&) = default;
};

const models::RecordDesc<Identity>& record_desc(models::Tag<Identity>);
const models::RecordDesc<KimiAccountsStore>& record_desc(models::Tag<KimiAccountsStore>);

// The explicit path when given, else kimi_accounts.json in the application folder.
std::filesystem::path resolve_kimi_accounts_path(
    const std::optional<std::filesystem::path>& explicit_path);

LoadedStore<KimiAccountsStore> load_kimi_accounts_store(const std::filesystem::path& path);
Status save_kimi_accounts_store(const std::filesystem::path& path, StoreFileState loaded,
                                const KimiAccountsStore& store);

bool is_kimi_account_dismissed(const KimiAccountsStore& store, std::string_view account);

// The four changes (each under the store lock).
Status record_kimi_sign_in_identity(const std::filesystem::path& path, const std::string& account,
                                    const Identity& identity);
Status record_kimi_identity(const std::filesystem::path& path, const std::string& account,
                            const Identity& identity);
Status forget_kimi_account(const std::filesystem::path& path, const std::string& account);
Status dismiss_kimi_account(const std::filesystem::path& path, const std::string& value);

}  // namespace tallowby::services::accounts::kimi

TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::kimi::Identity);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::kimi::KimiAccountsStore);
