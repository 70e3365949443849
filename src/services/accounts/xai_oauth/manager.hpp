#pragma once
// The signed-in xAI accounts while the program runs: the store file xai_oauth_auth.json (only
// refresh tokens are kept on disk; memory is the master copy and every change rewrites the file
// whole), the default account, the access tokens kept in memory and refreshed at most once at a
// time per account, the sign-in endpoints found by OpenID discovery, and the hand-off of
// refreshed logins to the Grok CLI's auth.json.
//
// Lock order: handle_lock() (shared by every operation here), then an account's refresh mutex,
// then store_lock_; the readers-writer locks of the members are taken one at a time, never two
// together.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "models/signin_centre_records.hpp"
#include "models/signin_records.hpp"
#include "services/accounts/account_store.hpp"
#include "tools/grok/auth.hpp"
#include "tools/grok/login.hpp"

namespace tallowby::proxy {
class HttpClient;
struct UpstreamResponse;
}  // namespace tallowby::proxy

namespace tallowby::services::accounts::xai_oauth {

inline constexpr std::string_view kLogTarget = "tallowby_lib::proxy::providers::xai_oauth_auth";
inline constexpr std::string_view kStoreFileName = "xai_oauth_auth.json";
// The public OAuth client of the xAI sign-in, which is also the Grok CLI's: tokens move between
// the program and the CLI unchanged.
inline constexpr std::string_view kClientId = "a6c71338-456e-31ac-789b-9f201352c042";
inline constexpr std::string_view kUserAgent = "tallowby-xai-oauth";
inline constexpr std::string_view kRefreshScope =
    "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::uint64_t kMaxReplyBytes = 65'536;
inline constexpr std::int64_t kMinValidityMs = 60'000;
inline constexpr std::int64_t kDefaultLifetimeMs = 3'600'000;

using models::XaiAccountData;
using models::XaiOAuthStore;

struct XaiOAuthError {
  // In this order; the position is the variant's number.
  enum class Kind : std::uint8_t {
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    TokenFetchFailed,
    RefreshTokenInvalid,
    ReauthRequired,
    NetworkError,
    ParseError,
    IoError,
    AccountNotFound,
  };
  Kind kind = Kind::ParseError;
  std::string text;

  static XaiOAuthError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  std::string display() const;
  // TokenFetchFailed, NetworkError, ParseError, IoError: may work when tried again.
  bool is_transient() const;
  friend bool operator==(const XaiOAuthError&, const XaiOAuthError&) = default;
};

template <class T>
using XaiResult = std::expected<T, XaiOAuthError>;
using XaiStatus = std::expected<void, XaiOAuthError>;

inline std::unexpected<XaiOAuthError> xai_fail(XaiOAuthError::Kind kind, std::string text = {}) {
  return std::unexpected(XaiOAuthError::of(kind, std::move(text)));
}

struct CachedXaiToken {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const CachedXaiToken&, const CachedXaiToken&) = default;
};

struct XaiEndpoints {
  std::string token_endpoint;
  std::string device_authorization_endpoint;
  friend bool operator==(const XaiEndpoints&, const XaiEndpoints&) = default;
};

using XaiAccounts = std::map<std::string, XaiAccountData>;

// ---- pure pieces -----------------------------------------------------------------------------

// The written form: version 1, the accounts, the default when set (two spaces).
std::string serialize_xai_oauth_store(const XaiAccounts& accounts,
                                      const std::optional<std::string>& default_account_id);
bool xai_account_is_usable(const XaiAccounts& accounts, std::string_view account_id);
// Among the usable accounts the newest login; ties to the smaller id.
std::optional<std::string> latest_usable_xai_account_id(const XaiAccounts& accounts);
// The stored default when it is set and usable in `accounts`, else the newest usable one.
std::optional<std::string> xai_default_for(const XaiAccounts& accounts,
                                           const std::optional<std::string>& stored);
// Accepts a URL only when its scheme, host and effective port equal the sign-in origin's and it
// carries no user information; the path and query are free.
XaiStatus check_xai_endpoint_host(std::string_view url, std::string_view signin_origin);
// "HTTP {status}" or "HTTP {status} ({code})" with the body's sanitised error code.
std::string format_oauth_http_error(std::uint16_t status, const json::Value& body);
// Now plus max(expires_in, 1) seconds, or plus one hour without it; saturating.
std::int64_t token_expiry_from_expires_in(std::optional<std::int64_t> expires_in,
                                          std::int64_t now_ms);
// Reads an OAuth reply body (at most 64 KiB) as JSON.
awaitable<XaiResult<json::Value>> read_oauth_json_response(
    tallowby::proxy::UpstreamResponse& reply);

// The Grok CLI's login entry for an account and its access token: the claims of the token fill
// the e-mail (when the record has no login), team and principal; the expiry is the token's
// "exp", else `expiry_ms`, else an hour from now.
tools::grok::GrokLoginAccount xai_account_from_tokens(const XaiAccountData& account,
                                                      const std::string& access_token,
                                                      std::optional<std::int64_t> expiry_ms,
                                                      std::int64_t now_ms);

// What a write of a refreshed login into the Grok CLI's auth.json did.
struct GrokSyncOutcome {
  enum class Kind : std::uint8_t { Written, NotApplicable, Failed };
  Kind kind = Kind::NotApplicable;
  std::optional<tools::grok::GrokLoginIdentity> written_login;  // Written
  std::string failure;                                          // Failed
};
// Writes `entry` as the CLI's login only while the CLI holds that user's login with
// `previous_refresh_token`, and only when the file still has the bytes read first (a login the
// CLI writes meanwhile is never overwritten); the file stays 0600.
GrokSyncOutcome sync_grok_cli_login(const std::filesystem::path& auth_path,
                                    const tools::grok::GrokCliClient& client,
                                    const std::string& previous_refresh_token,
                                    const tools::grok::GrokLoginAccount& entry);

// Replaces auth.json with `text` (0600) only while it still holds `before` (none: no file);
// otherwise NotApplicable and the file stays as the CLI left it.
GrokSyncOutcome write_grok_auth_if_unchanged(const std::filesystem::path& auth_path,
                                             const std::optional<std::string>& before,
                                             const std::string& text);

struct XaiOAuthEnv {
  // The store's folder (the application directory).
  std::filesystem::path app_dir;
  // The shared outbound client (follows no redirect), taken anew per request.
  std::function<std::shared_ptr<tallowby::proxy::HttpClient>()> client;
  // The sign-in origin, which is also the OpenID issuer ("https://auth.x.ai").
  std::string signin_origin;
  // The Grok CLI's auth.json (asked each time: the user may move the Grok folder) and the Grok
  // login stash.
  std::function<std::filesystem::path()> grok_auth_path;
  std::filesystem::path grok_stash_path;
  // The clock; empty: the system clock (Unix ms).
  std::function<std::int64_t()> now_ms;
};

// The preparation's result for a switch of the Grok CLI to an account.
using tools::grok::PreparedGrokLogin;

class XaiOAuthManager {
 public:
  static std::shared_ptr<XaiOAuthManager> create(XaiOAuthEnv env);
  explicit XaiOAuthManager(XaiOAuthEnv env);

  const std::filesystem::path& store_path() const { return store_path_; }
  StoreFileState loaded_state() const { return loaded_state_; }
  const XaiOAuthEnv& env() const { return env_; }
  tools::grok::GrokCliClient grok_client() const;
  // The lock of the shared handle: every operation of the account side holds it shared.
  runtime::AsyncSharedMutex& handle_lock() { return handle_lock_; }

  awaitable<XaiAccounts> accounts_snapshot();
  awaitable<std::optional<std::string>> stored_default();
  awaitable<std::optional<std::string>> effective_default_xai_account_id();
  // Persists a complete new map and default (the caller holds store_lock_), then publishes them.
  awaitable<XaiStatus> save_xai_oauth_store(XaiAccounts accounts,
                                            std::optional<std::string> default_account_id);

  // Pending device-code sign-ins (their records belong to the sign-in commands).
  awaitable<void> add_pending_login(std::string device_code);
  awaitable<bool> has_pending_login(std::string device_code);
  awaitable<void> remove_pending_login(std::string device_code);

  // The sign-in centre's default choice: a stored account that needs no new sign-in becomes the
  // default, file first (memory stays as it was when the save fails).
  awaitable<XaiStatus> set_default_xai_account(std::string account_id);
  // Signs every account out: deletes the store file (nothing changes when that fails), forgets
  // the accounts, the default and their tokens, then hands the Grok CLI back its earlier login.
  awaitable<XaiStatus> clear_xai_accounts();

  // Stores a signed-in account (replacing one with the same id) and answers its sign-in
  // centre view.
  awaitable<XaiResult<models::ManagedAuthAccount>> store_xai_login(
      std::string account_id, std::optional<std::string> login, std::string refresh_token,
      std::optional<CachedXaiToken> access_token, std::optional<std::string> device_code);

  awaitable<XaiResult<XaiEndpoints>> fetch_xai_discovery();
  awaitable<XaiResult<models::OAuthTokenResponse>> refresh_xai_access_token(
      std::string refresh_token);
  awaitable<std::optional<std::string>> cached_xai_access_token(std::string account_id);
  awaitable<std::optional<CachedXaiToken>> cached_token_entry(std::string account_id);
  awaitable<std::shared_ptr<runtime::AsyncMutex>> xai_refresh_lock(std::string account_id);
  // A valid access token (60 s left at least), refreshed once at a time per account.
  awaitable<XaiResult<std::string>> get_valid_xai_access_token(std::string account_id);
  // Hands a rotated login to the Grok CLI (sync_grok_cli_login) and logs the outcome; the
  // login read back when the CLI's file was written.
  awaitable<std::optional<tools::grok::GrokLoginIdentity>> sync_refreshed_tokens_to_grok_cli(
      std::string account_id, std::string previous_refresh_token, CachedXaiToken token);

  // Forgets accounts (the sign-in centre's removal; the default rule applies) and then hands
  // the Grok CLI back its earlier login when it used one of them.
  awaitable<XaiStatus> remove_accounts(std::vector<std::string> account_ids);
  // The Grok CLI side of a removal (never fails; every problem is logged).
  awaitable<void> remove_xai_account(std::vector<std::string> removed_ids);

  // The Grok CLI switch's preparation: absorbs the CLI's current login, then makes the
  // requested account's login entry. Refusals are the "grokbuild.login.*" localised errors.
  awaitable<Result<PreparedGrokLogin>> prepare_grok_cli_login(
      std::optional<tools::grok::GrokLoginIdentity> cli_login,
      std::optional<std::string> account_id);

 private:
  struct Absorbed {
    bool absorbed = false;
    std::optional<tools::grok::GrokLoginIdentity> rewritten;
  };
  awaitable<XaiResult<Absorbed>> absorb_grok_cli_login(tools::grok::GrokLoginIdentity login);
  awaitable<XaiResult<std::string>> mark_reauth(const std::string& account_id);
  std::int64_t now() const;
  std::filesystem::path grok_auth_path() const;
  std::optional<tools::grok::GrokLoginIdentity> read_cli_login() const;

  XaiOAuthEnv env_;
  std::filesystem::path store_path_;
  StoreFileState loaded_state_ = StoreFileState::Missing;

  runtime::AsyncSharedMutex handle_lock_;
  runtime::AsyncSharedMutex accounts_lock_;
  XaiAccounts accounts_;
  runtime::AsyncSharedMutex default_lock_;
  std::optional<std::string> default_account_id_;
  runtime::AsyncSharedMutex tokens_lock_;
  std::map<std::string, CachedXaiToken> access_tokens_;
  runtime::AsyncSharedMutex refresh_locks_lock_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> refresh_locks_;
  runtime::AsyncSharedMutex pending_lock_;
  std::set<std::string> pending_logins_;
  runtime::AsyncSharedMutex discovery_lock_;
  std::optional<XaiEndpoints> discovery_cache_;
  runtime::AsyncMutex store_lock_;
};

// The account manager as Grok Build's writers reach it: the CLI entry's key and the
// preparation run to completion on `rt` from a thread that may block.
tools::grok::GrokAccountOps xai_grok_account_ops(std::shared_ptr<XaiOAuthManager> manager,
                                                 runtime::Runtime& rt);

}  // namespace tallowby::services::accounts::xai_oauth
