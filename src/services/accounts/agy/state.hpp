#pragma once
// The Antigravity account service's state: the loaded account store, agy's credential store,
// the pending add-account flows, the switch lock and the quota cache, made once at start-up and
// shared by the commands, the provider service and the exit clean-up. Locks are always taken
// in the order switch lock, store, flows; the quota lock comes before the store, never after.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "models/quota_records.hpp"
#include "services/accounts/agy/keychain.hpp"
#include "services/accounts/agy_account_store.hpp"

namespace tallowby::services::accounts::agy_account {

inline constexpr std::string_view kServiceTarget = "tallowby_lib::services::agy_account";
inline constexpr std::chrono::seconds kFlowLifetime{600};

// What the account list and the tray show of an account.
struct AgyAccountSummary {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::int64_t authenticated_at = 0;
  bool requires_reauth = false;
  friend bool operator==(const AgyAccountSummary&, const AgyAccountSummary&) = default;
};

// The tray's copy of the accounts and of the account agy uses, republished after each change.
struct AgyAccountSnapshot {
  mutable std::mutex mu;  // guards the two members
  std::vector<AgyAccountSummary> accounts;
  std::optional<std::string> current;
};

class AcpLoginHandle;

// The sign-in a flow replaced, written back when the flow is abandoned.
struct PreviousAgyLogin {
  std::string raw;
  std::optional<std::string> account_id;
};

enum class AgyFlowKind : std::uint8_t { Acp, Desktop, Terminal };

// What a pasted callback address is checked against, and where agy reads the code.
struct AgyPasteData {
  std::string auth_url;
  std::string redirect_uri;
  std::string state;
};

struct AgyLoginFlow {
  std::optional<PreviousAgyLogin> previous;
  AgyFlowKind kind = AgyFlowKind::Desktop;
  std::shared_ptr<AcpLoginHandle> acp;  // ACP flows
  AgyPasteData paste;                   // ACP flows
  std::optional<std::string> fingerprint;
  std::optional<std::filesystem::path> status_path;
  bool cleared = false;
  // The e-mail (else the name) of the sign-in agy held when the flow began.
  std::optional<std::string> baseline_identity;
  // Set once a poll found agy signed out: any sign-in after that is the new one.
  bool keychain_seen_empty = false;
  std::chrono::steady_clock::time_point deadline;
};

// The live quota run and its surroundings; tests hand in their own.
struct AgyQuotaEnv {
  std::function<std::optional<std::filesystem::path>()> find_agy;
  std::function<bool()> gateway_enabled;
  std::function<std::optional<std::string>()> proxy_url;
  std::function<std::optional<std::filesystem::path>()> config_dir_override;
  std::filesystem::path home;
  std::chrono::milliseconds timeout{30000};
};

// The one cached live quota (a quota, or the failure text of a run).
struct AgyQuotaCacheEntry {
  std::variant<models::SubscriptionQuota, std::string> result;
  std::optional<std::string> account_id;
  std::chrono::steady_clock::time_point fetched_at;
};

struct AgyAccountState {
  std::filesystem::path app_dir;
  std::optional<std::filesystem::path> desktop_dir;
  AgyKeychain keychain;
  // Seals the stored sign-ins at rest.
  std::shared_ptr<platform::CredentialStore> sealing_keys;
  std::shared_ptr<AgyAccountSnapshot> snapshot;
  runtime::Runtime* runtime = nullptr;
  AgyQuotaEnv quota_env;

  runtime::AsyncMutex switch_lock;
  runtime::AsyncMutex store_mu;  // guards `store` and `loaded`
  StoreFile store;
  StoreFileState loaded = StoreFileState::Missing;
  runtime::AsyncMutex flows_mu;  // guards `flows`
  std::map<std::string, AgyLoginFlow> flows;
  runtime::AsyncMutex quota_mu;  // guards `quota_cache`; taken before the store
  std::optional<AgyQuotaCacheEntry> quota_cache;
};


// Loads agy_accounts.json of the state's `app_dir` into a state whose collaborators are set (never
// fails: a missing or unparsable file is the empty store; an unreadable one stays and saves are
// refused) and publishes the snapshot. A missing snapshot or runtime gets its default.
std::shared_ptr<AgyAccountState> load_agy_account_state(std::shared_ptr<AgyAccountState> state);

// Writes the store (version 1) and republishes the snapshot with the current account kept. The
// caller holds `store_mu`.
Status save_agy_accounts(AgyAccountState& state);
// Removes the accounts whose sign-in no key of the user opens (the start-over of locked
// accounts, after the user confirmed it; not remembered as dismissed) and saves; the ids
// removed. The caller holds `store_mu`.
Result<std::vector<std::string>> remove_locked_agy_accounts(AgyAccountState& state);

// Oldest first (stable on id order).
std::vector<AgyAccountSummary> list_agy_accounts(const StoreFile& store);
AgyAccountSummary agy_account_summary(const AccountData& account);

// Replaces the tray's copy; `current` none keeps the published account, a value replaces it
// (an inner none clears it; an id no longer stored is published as none).
void publish_agy_account_snapshot(AgyAccountState& state,
                                  std::optional<std::optional<std::string>> current);

std::filesystem::path agy_stash_path(const AgyAccountState& state);

// A fresh exit-status file in the private per-user temp folder.
Result<std::filesystem::path> agy_exit_status_path();

// Runs a keychain call on a blocking worker; a worker that ends abnormally is "钥匙串操作中断: {}".
template <class F>
auto keychain_call(AgyAccountState& state, F fn) -> awaitable<std::invoke_result_t<F>> {
  auto r = co_await runtime::blocking(*state.runtime, std::move(fn));
  if (!r) {
    co_return fail(AppError::message(fmt::format("钥匙串操作中断: {}", r.error().display())));
  }
  co_return std::move(*r);
}

}  // namespace tallowby::services::accounts::agy_account
