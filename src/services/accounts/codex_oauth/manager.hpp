#pragma once
// The signed-in ChatGPT (Codex) accounts while the program runs: the store file
// codex_oauth_auth.json (loaded once, then memory is the master copy and every change rewrites
// it whole), the default account, the access tokens kept only in memory and refreshed at most
// once at a time per account after taking back tokens the Codex CLI refreshed itself, the
// managed login in the Codex CLI's auth.json with its ownership marker, pending sign-ins, and
// removal. Every lock is asynchronous; no readers-writer lock is held across a grant or a file
// access, while an account's refresh mutex is.
//
// Lock order, outermost first: lifecycle_ (shared by token requests, set-default, sign-in
// completion and the live-login operations; exclusive by removal and clear-all), then an
// account's refresh mutex, then save_lock_, then accounts_ before access_tokens_ and before
// default_account_id_.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "models/signin_records.hpp"
#include "services/accounts/account_store.hpp"
#include "services/accounts/codex_oauth/browser.hpp"
#include "services/accounts/codex_oauth/oauth.hpp"
#include "tools/codex/auth.hpp"

namespace tallowby::services::accounts::codex_oauth {

inline constexpr std::string_view kStoreFileName = "codex_oauth_auth.json";
inline constexpr std::string_view kLogTag = "CodexOAuth";

using models::AccountSummary;
using models::PendingCodexLogin;

// A browser sign-in that has started: its id (in the place of a device code), the URL the
// browser opens, the lifetime in seconds, the pending entry the completion is given, and the
// port the callback listens on.
struct BrowserLoginStart {
  std::string login_id;
  std::string authorize_url;
  std::int64_t expires_in = 0;
  PendingCodexLogin pending;
  std::uint16_t callback_port = 0;
};

struct CodexLoginTicket {
  std::optional<std::string> target_account_id;
  std::uint64_t login_generation = 0;
  std::optional<std::uint64_t> relogin_generation;
};

inline constexpr std::string_view kPublicGithubHost = "github.com";

struct CachedAccessToken {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};
// The trimmed "sub" of an unverified three-segment JWT whose header names an "alg".
std::optional<std::string> jwt_subject(std::string_view token);
// Less than 60 s left.
bool codex_token_expires_soon(const CachedAccessToken& token, std::int64_t now_ms);

enum class CodexTokenUpdateOutcome : std::uint8_t {
  Applied,
  TimestampUpdated,
  Unchanged,
  Stale,
  Ambiguous,
  AccountMissing,
};

struct CodexLiveAuthAdoption {
  enum class Kind : std::uint8_t { AccountGone, NotManaged, LiveRefreshToken };
  Kind kind = Kind::NotManaged;
  std::string refresh_token;  // LiveRefreshToken
};

// ---- the store file ---------------------------------------------------------------------------

// The written form: version 2, the accounts, the default when there is one (two spaces, no final
// newline).
std::string serialize_codex_oauth_store(const std::map<std::string, models::CodexAccountData>& accounts,
                                        const std::optional<std::string>& default_account_id);
// The newest account: largest authenticated_at, ties to the smallest id; none for no account.
std::optional<std::string> latest_codex_account_id(
    const std::map<std::string, models::CodexAccountData>& accounts);
// "ChatGPT (...)" label, reauth flag.
AccountSummary codex_account_summary(const models::CodexAccountData& account);
// The default first, then newer sign-ins, then labels in byte order.
std::vector<AccountSummary> list_codex_accounts_sorted(
    const std::map<std::string, models::CodexAccountData>& accounts,
    const std::optional<std::string>& default_id);
// The disk-consistency check of the file's text (none: no file) for an account that memory no
// longer holds; `memory_has_accounts` answers the no-file case.
OAuthStatus check_codex_store_text(const std::optional<std::string>& text,
                                   std::string_view account_id, bool memory_has_accounts);

// ---- the live login ------------------------------------------------------------------------------

// Writes the ownership marker (version 3) for the login `auth` just written into auth.json.
Status record_codex_managed_login_owner(const tools::codex::LiveAuthFiles& files,
                                        const json::Value& auth, std::string_view account_id);
// A marker of version 1 or 2 naming the account is brought to version 3 only when the live file
// is that account's workspace and its identity equals the stored id token's; otherwise refused.
Status confirm_legacy_codex_live_auth_marker(const tools::codex::LiveAuthFiles& files,
                                             const json::Value& live, std::string_view account_id,
                                             const std::optional<std::string>& stored_id_token);
// No live file: success; else the legacy-marker check over the parsed file.
Status confirm_codex_live_auth_owner(const tools::codex::LiveAuthFiles& files,
                                     std::string_view account_id,
                                     const std::optional<std::string>& stored_id_token);
// Changes the account when the response names another workspace or carries a new refresh token.
bool merge_codex_account_tokens(models::CodexAccountData& account,
                                const models::OAuthTokenResponse& response);
// RFC 3339 UTC with nine fraction digits and "Z".
std::string rfc3339_nanos(std::int64_t unix_ms);

struct CodexOAuthEnv {
  // The store's folder (the application directory).
  std::filesystem::path app_dir;
  // Codex's folder (auth.json) and the marker's folder, asked each time (the user may move the
  // Codex folder).
  std::function<tools::codex::LiveAuthFiles()> live_files;
  TokenEndpoint token_endpoint;
  // The clock; empty: the system clock (Unix ms).
  std::function<std::int64_t()> now_ms;
};

class CodexOAuthManager {
 public:
  using Accounts = std::map<std::string, models::CodexAccountData>;

  // Loads the store (new_codex_oauth_manager); never fails.
  static std::shared_ptr<CodexOAuthManager> create(CodexOAuthEnv env);

  const std::filesystem::path& store_path() const { return store_path_; }
  StoreFileState loaded_state() const { return loaded_state_; }
  const CodexOAuthEnv& env() const { return env_; }

  awaitable<Accounts> accounts_snapshot();
  awaitable<std::optional<std::string>> effective_default_codex_account_id();
  awaitable<std::vector<AccountSummary>> list_accounts();
  awaitable<OAuthStatus> set_default_codex_account(std::string account_id);
  awaitable<OAuthStatus> ensure_codex_account_identity(std::string account_id);
  awaitable<OAuthResult<std::string>> codex_account_workspace_id(std::string account_id);
  awaitable<std::shared_ptr<runtime::AsyncMutex>> codex_refresh_lock(std::string account_id);
  awaitable<OAuthResult<CodexLoginTicket>> begin_codex_login(std::optional<std::string> target);
  awaitable<OAuthStatus> register_pending_codex_login(std::string login_id, PendingCodexLogin entry,
                                                      std::uint64_t login_generation);

  // A copy of the pending sign-in under `login_id`; none when there is none.
  awaitable<std::optional<PendingCodexLogin>> pending_codex_login(std::string login_id);
  // The clock the manager reads (Unix ms).
  std::int64_t now_ms() const { return now(); }

  // Starts a browser sign-in (one at a time): cancels the earlier ones, binds 127.0.0.1:`port`,
  // registers the pending sign-in and runs its callback server for `ttl`.
  awaitable<OAuthResult<BrowserLoginStart>> start_codex_browser_login(
      std::optional<std::string> target, std::uint16_t port = kBrowserCallbackPort,
      std::chrono::milliseconds ttl = kBrowserLoginTtl);
  // Forgets the pending sign-in and stops its server; true when a pending entry existed.
  awaitable<bool> cancel_codex_browser_login(std::string login_id);
  awaitable<std::shared_ptr<BrowserCallbackServer>> codex_browser_server(std::string login_id);

  awaitable<OAuthStatus> save_codex_oauth_store();
  awaitable<OAuthStatus> validate_codex_store(std::string account_id);

  // A valid access token (60 s left at least), refreshed once at a time per account.
  awaitable<OAuthResult<std::string>> get_valid_codex_access_token(std::string account_id);

  awaitable<OAuthResult<std::optional<tools::codex::ManagedLiveAuthTokens>>>
  read_codex_live_tokens_for_account(std::string account_id);
  awaitable<OAuthResult<CodexTokenUpdateOutcome>> apply_codex_token_update(
      std::string account_id, std::string refresh_token, std::optional<std::string> id_token,
      std::optional<std::int64_t> changed_at_ms, bool forced);

  // The Codex switch's two operations for a card bound to an account.
  awaitable<std::expected<json::Value, std::string>> build_codex_managed_live_auth(
      std::string account_id);
  awaitable<std::expected<CodexLiveAuthAdoption, std::string>> adopt_codex_live_auth_tokens(
      std::string account_id);
  awaitable<OAuthStatus> ensure_codex_bound_account(std::string account_id);

  // Saves a finished sign-in (a new account, or a re-login of the pending sign-in's target)
  // while the sign-in is still the current one; the file first, then memory.
  awaitable<OAuthResult<AccountSummary>> complete_codex_login(models::OAuthTokenResponse tokens,
                                                              std::optional<std::string> login_id,
                                                              PendingCodexLogin pending);

  awaitable<OAuthStatus> remove_codex_account(std::string account_id);
  awaitable<OAuthStatus> clear_codex_accounts();

  // Test view: the cached entry of an account.
  awaitable<std::optional<CachedAccessToken>> cached_access_token(std::string account_id);

  explicit CodexOAuthManager(CodexOAuthEnv env);

 private:
  std::int64_t now() const;
  tools::codex::LiveAuthFiles live_files() const;
  awaitable<OAuthResult<CachedAccessToken>> obtain_codex_access_token_locked(
      const std::string& account_id);
  awaitable<OAuthStatus> save_locked_out();
  Result<bool> sync_refreshed_codex_live_auth(const std::string& account_id,
                                              const std::string& replaced_refresh_token,
                                              const json::Value& content);

  CodexOAuthEnv env_;
  std::filesystem::path store_path_;
  StoreFileState loaded_state_ = StoreFileState::Missing;

  runtime::AsyncSharedMutex accounts_lock_;
  Accounts accounts_;
  runtime::AsyncSharedMutex default_lock_;
  std::optional<std::string> default_account_id_;
  runtime::AsyncSharedMutex tokens_lock_;
  std::map<std::string, CachedAccessToken> access_tokens_;
  runtime::AsyncSharedMutex refresh_locks_lock_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> refresh_locks_;
  runtime::AsyncSharedMutex lifecycle_;
  runtime::AsyncSharedMutex pending_lock_;
  std::map<std::string, PendingCodexLogin> pending_logins_;
  runtime::AsyncSharedMutex relogin_lock_;
  std::map<std::string, std::uint64_t> relogin_generations_;
  runtime::AsyncMutex save_lock_;
  std::atomic<std::uint64_t> login_generation_{0};
  runtime::AsyncMutex browser_login_lock_;
  runtime::AsyncSharedMutex browser_servers_lock_;
  std::map<std::string, std::shared_ptr<BrowserCallbackServer>> browser_servers_;
  std::weak_ptr<CodexOAuthManager> self_;
  awaitable<std::pair<bool, std::shared_ptr<BrowserCallbackServer>>> forget_browser_login(
      std::string login_id);
  std::atomic<std::uint64_t> relogin_counter_{0};
};

}  // namespace tallowby::services::accounts::codex_oauth
