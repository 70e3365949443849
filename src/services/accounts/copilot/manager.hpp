#pragma once
// The GitHub accounts signed in for Copilot while the program runs: the store file (loaded
// once; memory is then the master copy and every change rewrites it whole, the file before
// memory), the lazy migration of the older single-token file, the Copilot tokens exchanged
// from GitHub tokens (one exchange at a time per account), each account's Copilot API
// endpoint, usage, the model lists and the automatic-routing flag. The Copilot commands, the
// sign-in centre, the usage roads and (through their record of functions) the proxy use it.
//
// Every lock is asynchronous; no readers-writer lock is held across a request or a file write,
// except the five write locks an add holds across its save. When several are held together
// they are taken in this order: accounts, default account, Copilot tokens, legacy token,
// migration error. `commit_lock` serialises changes of the stored accounts; `migration_lock`
// lets one migration run at a time (taken before `commit_lock`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "proxy/providers/copilot_headers.hpp"
#include "proxy/providers/copilot_model_map.hpp"
#include "services/accounts/account_store.hpp"
#include "services/accounts/copilot/store.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::accounts::copilot {

using ::tallowby::proxy::providers::CopilotModel;
using ::tallowby::proxy::providers::CopilotModelList;
using CopilotModelsView = CopilotModelList;

inline constexpr std::chrono::seconds kRequestTimeout{15};

struct CopilotAuthEnv {
  std::filesystem::path app_dir;
  CopilotHosts hosts;
  // The shared outbound client (no redirects followed), taken anew per request.
  std::function<std::shared_ptr<::tallowby::proxy::HttpClient>()> global_client;
  // The client for one URL: direct for loopback targets, else the shared one.
  std::function<std::shared_ptr<::tallowby::proxy::HttpClient>(std::string_view url)> client_for_url;
  // Unix seconds; empty: the system clock.
  std::function<std::int64_t()> now;
};

class CopilotAuthManager {
 public:
  // new_copilot_auth_manager: loads the store; never fails.
  static std::shared_ptr<CopilotAuthManager> create(CopilotAuthEnv env);
  explicit CopilotAuthManager(CopilotAuthEnv env);

  const CopilotAuthEnv& env() const { return env_; }
  runtime::AsyncMutex& commit_lock() { return commit_lock_; }
  std::uint64_t accounts_revision() const { return accounts_revision_.load(); }
  std::uint64_t store_generation() const { return store_generation_.load(); }

  awaitable<CopilotAccounts> accounts_snapshot();
  awaitable<std::optional<std::string>> effective_default_copilot_account_id();
  awaitable<std::vector<GitHubAccount>> list_accounts();
  awaitable<std::optional<std::string>> legacy_github_token();
  awaitable<std::optional<std::string>> migration_error();

  // Writes the accounts and the effective default; the caller holds `commit_lock`.
  awaitable<CopilotStatus> persist_copilot_accounts();
  awaitable<void> set_copilot_migration_error(std::optional<std::string> text);
  awaitable<void> clear_copilot_legacy_state();

  awaitable<CopilotResult<GitHubUser>> fetch_github_user(std::string github_token,
                                                         std::string domain);
  // The caller holds `commit_lock`.
  awaitable<CopilotResult<GitHubAccount>> add_copilot_account(
      std::string github_token, GitHubUser user, std::string domain,
      std::optional<CopilotTokenResponse> copilot_token);
  // The sign-in centre's changes of the account set; the caller holds the state's write lock.
  // Makes `account_id` the default and saves; the default stays in memory when the save fails.
  awaitable<CopilotStatus> set_default_copilot_account(std::string account_id);
  // Forgets one account and everything kept for it, moves the default to the newest remaining
  // account when it was the removed one, and saves; a failed save leaves the account out of
  // memory but in the file (and the account-set revision unchanged).
  awaitable<CopilotStatus> remove_copilot_account(std::string account_id);
  // Forgets every account, the legacy token and the migration error, and deletes the store
  // file; memory stays emptied when the deletion fails.
  awaitable<CopilotStatus> clear_copilot_accounts();
  awaitable<CopilotStatus> migrate_legacy_copilot_auth();
  awaitable<CopilotStatus> ensure_copilot_legacy_migrated();
  awaitable<CopilotStatus> ensure_copilot_account_migrated(std::string account_id);

  awaitable<CopilotResult<CopilotTokenResponse>> fetch_copilot_token(std::string github_token,
                                                                     std::string account_id,
                                                                     std::string domain);
  awaitable<CopilotResult<std::string>> get_valid_copilot_token(std::string account_id);
  awaitable<std::string> fetch_copilot_api_endpoints(std::string account_id);
  awaitable<std::string> get_copilot_account_domain(std::string account_id);

  awaitable<CopilotResult<CopilotUsageResponse>> fetch_copilot_usage(std::string account_id);

  awaitable<CopilotResult<std::vector<CopilotModel>>> fetch_copilot_models(std::string account_id,
                                                                           std::string api_version);
  awaitable<bool> invalidate_copilot_token_after_401(std::string account_id,
                                                     std::string failed_token);
  awaitable<CopilotResult<CopilotModelsView>> list_copilot_models(std::string account_id);

  // The forwarder's views of the list for "2025-10-01".
  awaitable<CopilotResult<std::vector<CopilotModel>>> fetch_picker_copilot_models(
      std::string account_id);
  awaitable<CopilotResult<std::optional<::tallowby::proxy::providers::ResolvedCopilotModel>>>
  resolve_account_copilot_model_target(std::string account_id, std::string requested,
                                       ::tallowby::proxy::providers::CopilotEndpointPreference preference);
  awaitable<CopilotResult<std::optional<CopilotModel>>> find_account_copilot_model(
      std::string account_id, std::string requested);

  // Test views.
  awaitable<std::optional<CopilotTokenResponse>> cached_copilot_token(std::string account_id);
  awaitable<void> put_copilot_token(std::string account_id, CopilotTokenResponse token);

 private:
  std::int64_t now() const;
  awaitable<CopilotStatus> save_store(const CopilotAccounts& accounts,
                                      const std::optional<std::string>& default_id);
  awaitable<std::optional<std::string>> cached_valid_token(const std::string& account_id);
  // One fetch at a time per key. A caller that waited while a fetch ran takes that fetch's
  // outcome instead of sending its own: a success through the cache the fetch filled, a
  // failure from here. A caller arriving after the fetch ended fetches again.
  struct FetchFlight {
    runtime::AsyncMutex mutex;
    std::atomic<std::uint64_t> finished{0};  // fetches ended so far
    std::optional<CopilotAuthError> failure;  // the last one's failure; read under `mutex`
  };
  awaitable<CopilotResult<std::pair<std::string, std::string>>> account_credentials(
      const std::string& account_id);
  awaitable<CopilotResult<std::string>> discover_endpoint(const std::string& account_id);
  awaitable<bool> probe_auto_routing(const std::string& account_id);
  // One read of the list from the Copilot API, cached when it succeeds.
  awaitable<CopilotResult<std::vector<CopilotModel>>> read_copilot_models(
      std::string account_id, std::string api_version);

  CopilotAuthEnv env_;
  std::filesystem::path storage_path_;
  StoreFileState loaded_state_ = StoreFileState::Missing;

  runtime::AsyncSharedMutex accounts_lock_;  // guards accounts_
  CopilotAccounts accounts_;
  runtime::AsyncSharedMutex default_lock_;  // guards default_account_id_
  std::optional<std::string> default_account_id_;
  runtime::AsyncSharedMutex tokens_lock_;  // guards copilot_tokens_
  std::map<std::string, CopilotTokenResponse> copilot_tokens_;
  runtime::AsyncSharedMutex legacy_lock_;  // guards legacy_github_token_
  std::optional<std::string> legacy_github_token_;
  runtime::AsyncSharedMutex migration_error_lock_;  // guards migration_error_
  std::optional<std::string> migration_error_;
  runtime::AsyncSharedMutex refresh_locks_lock_;  // guards refresh_locks_
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> refresh_locks_;
  runtime::AsyncSharedMutex endpoints_lock_;  // guards api_endpoints_
  std::map<std::string, std::string> api_endpoints_;
  runtime::AsyncSharedMutex endpoint_locks_lock_;  // guards endpoint_locks_
  std::map<std::string, std::shared_ptr<FetchFlight>> endpoint_locks_;
  runtime::AsyncSharedMutex model_cache_lock_;  // guards model_cache_
  std::map<std::pair<std::string, std::string>, std::vector<CopilotModel>> model_cache_;
  runtime::AsyncSharedMutex auto_support_lock_;  // guards auto_support_
  std::map<std::string, bool> auto_support_;

  std::atomic<std::uint64_t> accounts_revision_{1};
  std::atomic<std::uint64_t> store_generation_{0};
  runtime::AsyncMutex migration_lock_;
  runtime::AsyncMutex commit_lock_;
};

// The managed state the commands take the read side of.
struct CopilotAuthState {
  std::shared_ptr<CopilotAuthManager> manager;
  runtime::AsyncSharedMutex lock;
};

// The Copilot CLI's sign-in paired with a stored account.
struct CopilotCliSignedInAccount {
  std::string login;
  std::string github_domain;
  std::optional<std::string> account_id;
  friend bool operator==(const CopilotCliSignedInAccount&,
                         const CopilotCliSignedInAccount&) = default;
};
// The first view (in list order) whose login and domain equal the CLI's, ASCII case ignored.
CopilotCliSignedInAccount match_copilot_cli_account(std::string login, std::string github_domain,
                                                    const std::vector<GitHubAccount>& accounts);
// {"login", "githubDomain", "accountId"}.
json::Value copilot_cli_signed_in_account_json(const CopilotCliSignedInAccount& account);

}  // namespace tallowby::services::accounts::copilot
