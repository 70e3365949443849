#pragma once
// The files in which the signed-in account kinds keep their accounts (agy_accounts.json,
// workbuddy_accounts.json, claude_accounts.json, codebuddy_accounts.json): loading with broken
// files moved aside, and whole-file 0600 saves. The account components own the records and
// call these two operations; the Claude kind's records live here too.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/result.hpp"
#include "models/record.hpp"
#include "services/accounts/account_protection.hpp"

namespace tallowby::services::accounts {

inline constexpr std::string_view kAccountStoreLogTarget = "tallowby_lib::config";

// What loading found on disk.
enum class StoreFileState : std::uint8_t {
  Missing,     // no file: the empty store
  Loaded,      // parsed
  MovedAside,  // did not parse; renamed "<path>.unreadable-<millis>"
  Kept,        // could not be read, or could not be moved aside: left in place, must not be
               // overwritten, or the accounts in it would be lost
};

template <class T>
struct LoadedStore {
  T store{};
  StoreFileState state = StoreFileState::Missing;
};

namespace detail {
struct RawStoreLoad {
  StoreFileState state;
  std::string text;  // the file's bytes when state == Loaded (not yet parsed)
};
RawStoreLoad read_account_store(const std::filesystem::path& path, std::string_view tag);
void quarantine_account_store(const std::filesystem::path& path, std::string_view tag,
                              std::string_view reason, StoreFileState& state);
}  // namespace detail

// Reads a store file with the record reader of T. Never fails: a missing file, a file that does
// not parse (moved aside with a warning) and a file that cannot be read (left in place with a
// warning) all give the empty store; `state` tells them apart.
template <class T>
LoadedStore<T> load_account_store(const std::filesystem::path& path, std::string_view tag) {
  LoadedStore<T> out;
  detail::RawStoreLoad raw = detail::read_account_store(path, tag);
  out.state = raw.state;
  if (raw.state != StoreFileState::Loaded) {
    return out;
  }
  auto parsed = models::from_text<T>(raw.text);
  if (parsed) {
    out.store = std::move(*parsed);
    return out;
  }
  detail::quarantine_account_store(path, tag, parsed.error().display(), out.state);
  return out;
}

// Writes the serialised store (two-space pretty JSON, no final newline) atomically with mode
// 0600. Refused when the load left an unreadable file in place (state Kept).
Status save_account_store_text(const std::filesystem::path& path, StoreFileState loaded_state,
                               std::string_view text);

template <class T>
Status save_account_store(const std::filesystem::path& path, StoreFileState loaded_state, T store) {
  store.version = 1;
  return save_account_store_text(path, loaded_state, models::to_pretty(store));
}

// The stores whose accounts keep their sign-in material in one sealed member (`Member` is a
// pointer to a Sealed<...> member of the account record).
//
// Loads the store and unseals that member of every account with the key held in `keys`. A member
// that cannot be unsealed keeps its sealed text and is logged: "[{tag}] 账号 {key}
// 的{what}无法解密，保持原样", or with the "accounts are locked" text while the key is out of reach.
template <class T, class Member>
LoadedStore<T> load_sealed_account_store(platform::CredentialStore& keys,
                                         const std::filesystem::path& path, std::string_view tag,
                                         Member member, std::string_view what) {
  auto loaded = load_account_store<T>(path, tag);
  for (auto& [key, account] : loaded.store.accounts) {
    if (auto opened = unseal_member(keys, account.*member); !opened) {
      if (opened.error().kind == ErrorKind::Localized) {
        // Locked: the key is out of reach in this session, the record itself is sound.
        TLOG_WARN(kAccountStoreLogTarget, "[{}] 账号 {}: {}", tag, key, opened.error().display());
      } else {
        TLOG_WARN(kAccountStoreLogTarget, "[{}] 账号 {} 的{}无法解密，保持原样", tag, key, what);
      }
    }
  }
  return loaded;
}

// Seals that member of every account in `store` (the caller's copy) and saves it.
template <class T, class Member>
Status save_sealed_account_store(platform::CredentialStore& keys, const std::filesystem::path& path,
                                 StoreFileState loaded_state, T store, Member member) {
  for (auto& [key, account] : store.accounts) {
    TRY_VOID(seal_member(keys, account.*member));
  }
  return save_account_store(path, loaded_state, std::move(store));
}

// Saves a change a listing made to `store` (a tool's current sign-in taken into its record)
// through `save`. While the accounts are locked that change cannot be sealed: it is dropped
// (`store` goes back to `before`, the stored records stay as they are) and the listing goes on.
template <class T, class Save>
Status save_listing_change(T& store, T before, Save&& save) {
  Status saved = save();
  if (saved || !is_accounts_locked_error(saved.error())) {
    return saved;
  }
  store = std::move(before);
  TLOG_INFO(kAccountStoreLogTarget, "the current sign-in is not taken into its account: {}",
            saved.error().display());
  return {};
}

// Removes from `store` every account whose sealed member no key of the user opens, and saves
// through `save` (which writes `store`); the keys removed. A member that opens now (its key is
// back in reach) is unsealed and its account kept; accounts in plain form are kept. When the
// save fails, `store` is left as it was.
template <class T, class Member, class Save>
Result<std::vector<std::string>> remove_locked_accounts(platform::CredentialStore& keys, T& store,
                                                        Member member, Save&& save) {
  T kept = store;
  std::vector<std::string> taken;
  for (auto it = kept.accounts.begin(); it != kept.accounts.end();) {
    auto& sealed = it->second.*member;
    if (sealed.usable() || sealed.sealed.empty() || unseal_member(keys, sealed)) {
      ++it;
      continue;
    }
    taken.push_back(it->first);
    it = kept.accounts.erase(it);
  }
  if (taken.empty()) {
    return taken;
  }
  std::swap(store, kept);
  if (Status saved = save(); !saved) {
    std::swap(store, kept);
    return fail(std::move(saved.error()));
  }
  std::string names;
  for (const auto& key : taken) {
    names += (names.empty() ? "" : ", ") + key;
  }
  TLOG_INFO(kAccountStoreLogTarget, "removed {} locked accounts at the user's request: {}",
            taken.size(), names);
  return taken;
}

// The stores that keep the keys of the accounts the user removed (`dismissed`, beside
// `version` and `accounts`).
//
// The members their records begin with: "version", "accounts" and "dismissed" (written only
// when it names an account); each kind adds its own after them. For the files that define the
// descriptor (they include models/record_impl.hpp).
template <class S>
models::RecordDesc<S> dismissal_store_record() {
  constexpr auto not_empty = [](const std::vector<std::string>& keys) { return !keys.empty(); };
  return models::record<S>("StoreFile")
      .field("version", &S::version, models::UseDefault{})
      .field("accounts", &S::accounts, models::UseDefault{})
      .field("dismissed", &S::dismissed, models::UseDefault{}, models::WriteIf{not_empty});
}

// Takes the account of `key` out and appends the key to `dismissed`; `noted(key, account)` sees
// the account first, for what else the kind records of a removal. False when there is none.
template <class S, class Noted>
bool dismiss_account(S& store, std::string_view key, Noted noted) {
  auto it = store.accounts.find(std::string(key));
  if (it == store.accounts.end()) {
    return false;
  }
  noted(it->first, it->second);
  store.dismissed.push_back(it->first);
  store.accounts.erase(it);
  return true;
}
template <class S>
bool dismiss_account(S& store, std::string_view key) {
  return dismiss_account(store, key, [](const auto&, const auto&) {});
}

// ---- Claude accounts (claude_accounts.json) ---------------------------------------------------

namespace claude_account {

inline constexpr std::string_view kStoreFileName = "claude_accounts.json";
inline constexpr std::string_view kLogTag = "ClaudeAccount";

struct AccountData {
  std::string local_id;
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> plan;
  std::optional<std::string> rate_limit_tier;
  std::int64_t added_at = 0;
  friend bool operator==(const AccountData&, const AccountData&) = default;
};

struct StoreFile {
  std::uint32_t version = 0;
  std::map<std::string, AccountData> accounts;
};

// Whether `local_id` can name the account's folder: exactly 32 digits 0-9 / a-f.
bool is_valid_local_id(std::string_view local_id);

// Records a learned plan and tier; false (nothing to save) when both are unchanged.
bool update_plan(AccountData& account, std::string plan, std::optional<std::string> tier);

const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>);
const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>);

}  // namespace claude_account

}  // namespace tallowby::services::accounts

TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::claude_account::AccountData);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::claude_account::StoreFile);
