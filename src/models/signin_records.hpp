#pragma once
// The program's own sign-in state and the vendors' sign-in replies: the Codex account store
// (codex_oauth_auth.json), pending Codex sign-ins and account summaries, the claims read from
// Codex and xAI tokens, OAuth token and RFC 8628 device-authorization replies, the OpenID
// discovery document, the Antigravity login stash (agy-login-stash.json) and the OAuth entry of
// Claude Code's stored credentials.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct CodexAccountData {
  std::string account_id;
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> email;
  std::string refresh_token;
  std::int64_t authenticated_at = 0;
  std::optional<std::string> id_token;
  std::int64_t token_updated_at_ms = 0;
  friend bool operator==(const CodexAccountData&, const CodexAccountData&) = default;
};
const RecordDesc<CodexAccountData>& record_desc(Tag<CodexAccountData>);

inline constexpr std::uint32_t kCodexOAuthStoreVersion = 2;

struct CodexOAuthStore {
  std::uint32_t version = 0;
  std::map<std::string, CodexAccountData> accounts;
  std::optional<std::string> default_account_id;
  friend bool operator==(const CodexOAuthStore&, const CodexOAuthStore&) = default;
};
const RecordDesc<CodexOAuthStore>& record_desc(Tag<CodexOAuthStore>);

struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> expires_in;
  friend bool operator==(const OAuthTokenResponse&, const OAuthTokenResponse&) = default;
};
const RecordDesc<OAuthTokenResponse>& record_desc(Tag<OAuthTokenResponse>);

// The claims of a Codex id or access token that name the workspace and the user, read from
// the token's unverified payload (other keys ignored, null as absent, a repeated key refused).
// The vendor's auth claim sits under a namespaced key (kOpenAiAuthClaimKey).
inline constexpr std::string_view kOpenAiAuthClaimKey = "https://api.openai.com/auth";

struct OpenAiAuthClaim {
  std::optional<std::string> chatgpt_account_id;
  friend bool operator==(const OpenAiAuthClaim&, const OpenAiAuthClaim&) = default;
};
const RecordDesc<OpenAiAuthClaim>& record_desc(Tag<OpenAiAuthClaim>);

struct IdTokenClaims {
  std::optional<std::string> chatgpt_account_id;  // the workspace, when given at the top level
  std::optional<std::string> email;
  std::optional<OpenAiAuthClaim> openai_auth;
  friend bool operator==(const IdTokenClaims&, const IdTokenClaims&) = default;
};
const RecordDesc<IdTokenClaims>& record_desc(Tag<IdTokenClaims>);

// The claims of an xAI id or access token (all optional; other keys ignored).
struct XaiTokenClaims {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> preferred_username;
  std::optional<std::string> name;
  std::optional<std::int64_t> exp;
  std::optional<std::string> team_id;
  std::optional<std::string> principal_type;
  std::optional<std::string> principal_id;
  friend bool operator==(const XaiTokenClaims&, const XaiTokenClaims&) = default;
};
const RecordDesc<XaiTokenClaims>& record_desc(Tag<XaiTokenClaims>);

// A Codex sign-in in progress (keyed by device code or browser login id).
struct PendingCodexLogin {
  std::optional<std::uint64_t> relogin_generation = {};
  std::string user_code = {};
  std::optional<std::string> target_account_id = {};
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const PendingCodexLogin&, const PendingCodexLogin&) = default;
};

// The sign-in centre's view of one signed-in account.
struct AccountSummary {
  std::string id;
  std::string login;
  std::string github_domain;
  std::optional<std::string> avatar_url;
  std::int64_t authenticated_at = 0;
  bool reauth_required = false;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

struct DiscoveryDocument {
  std::string issuer;
  std::string token_endpoint;
  std::string device_authorization_endpoint;
  friend bool operator==(const DiscoveryDocument&, const DiscoveryDocument&) = default;
};
const RecordDesc<DiscoveryDocument>& record_desc(Tag<DiscoveryDocument>);

// One signed-in xAI account of xai_oauth_auth.json: only the refresh token is kept.
struct XaiAccountData {
  std::string account_id;
  std::string refresh_token;
  std::optional<std::string> login;
  std::int64_t authenticated_at = 0;
  bool requires_reauth = false;
  friend bool operator==(const XaiAccountData&, const XaiAccountData&) = default;
};
const RecordDesc<XaiAccountData>& record_desc(Tag<XaiAccountData>);

inline constexpr std::uint32_t kXaiOAuthStoreVersion = 1;

struct XaiOAuthStore {
  std::uint32_t version = 0;
  std::map<std::string, XaiAccountData> accounts;
  std::optional<std::string> default_account_id;
  friend bool operator==(const XaiOAuthStore&, const XaiOAuthStore&) = default;
};
const RecordDesc<XaiOAuthStore>& record_desc(Tag<XaiOAuthStore>);

struct ClaudeOAuthEntry {
  std::optional<std::string> access_token;
  std::optional<json::Value> expires_at;
  std::optional<std::string> refresh_token;
  std::optional<json::Value> refresh_token_expires_at;
  friend bool operator==(const ClaudeOAuthEntry&, const ClaudeOAuthEntry&) = default;
};
const RecordDesc<ClaudeOAuthEntry>& record_desc(Tag<ClaudeOAuthEntry>);

// The entry of Claude Code's credentials JSON: under "claudeAiOauth", else under
// "claude.ai_oauth"; none when neither key is there. Fails with "Failed to parse OAuth entry: {}".
Result<std::optional<ClaudeOAuthEntry>> claude_oauth_entry_from_credentials(
    const json::Value& credentials);

namespace xai {

// The RFC 8628 device-authorization reply (six keys).
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 5;
  friend bool operator==(const DeviceCodeResponse&, const DeviceCodeResponse&) = default;
};
const RecordDesc<DeviceCodeResponse>& record_desc(Tag<DeviceCodeResponse>);

}  // namespace xai

namespace agy {

inline constexpr std::string_view kLoginStashFileName = "agy-login-stash.json";
inline constexpr std::uint32_t kLoginStashVersion = 1;
// The key of a login whose account could not be told.
inline constexpr std::string_view kUnrecognizedLogin = "unrecognized";

struct StashedLogin {
  std::string raw;  // verbatim, written back unchanged
  std::int64_t saved_at = 0;
  friend bool operator==(const StashedLogin&, const StashedLogin&) = default;
};
const RecordDesc<StashedLogin>& record_desc(Tag<StashedLogin>);

struct LoginStash {
  std::uint32_t version = 0;
  std::map<std::string, StashedLogin> logins;  // sorted by key
  friend bool operator==(const LoginStash&, const LoginStash&) = default;
};
const RecordDesc<LoginStash>& record_desc(Tag<LoginStash>);

// Reads the stash from its file's text: the current shape, or the older single login (a top
// level `raw` text) as one login under "unrecognized". The error is the detail text.
std::expected<LoginStash, std::string> login_stash_from_text(std::string_view text);

// Reads the stash file. A missing file is the empty stash; any other failure is the localized
// error "agy.account.login_stash_unreadable" naming the path and the detail, so that a caller
// never overwrites the sign-ins it holds.
Result<LoginStash> load_login_stash(const std::filesystem::path& path);

// Writes the stash (version 1, two-space pretty JSON) atomically, mode 0600.
Status save_login_stash(const std::filesystem::path& path, LoginStash stash);

}  // namespace agy

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::CodexAccountData);
TALLOWBY_RECORD_EXTERN(::tallowby::models::CodexOAuthStore);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OAuthTokenResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::models::DiscoveryDocument);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenAiAuthClaim);
TALLOWBY_RECORD_EXTERN(::tallowby::models::IdTokenClaims);
TALLOWBY_RECORD_EXTERN(::tallowby::models::XaiTokenClaims);
TALLOWBY_RECORD_EXTERN(::tallowby::models::XaiAccountData);
TALLOWBY_RECORD_EXTERN(::tallowby::models::XaiOAuthStore);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeOAuthEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::xai::DeviceCodeResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::models::agy::StashedLogin);
TALLOWBY_RECORD_EXTERN(::tallowby::models::agy::LoginStash);
