#pragma once
// The sign-in centre's uniform records: one managed account, one service's sign-in state and
// a started device-code sign-in (snake_case keys), the service identifiers, and the
// conversion of each service's stored account into the uniform account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/auth_ids.hpp"
#include "models/record.hpp"
#include "models/signin_records.hpp"

namespace tallowby::models {

inline constexpr std::string_view kAuthCodexOAuth = "codex_oauth";
inline constexpr std::string_view kAuthAgyOAuth = "agy_oauth";
inline constexpr std::string_view kAuthXaiOAuth = "xai_oauth";
inline constexpr std::string_view kAuthClaudeOfficial = "claude_official";
inline constexpr std::string_view kAuthCodebuddyOAuth = "codebuddy_oauth";
inline constexpr std::string_view kAuthWorkbuddyAccount = "workbuddy_account";

// The domains shown for accounts of services without a domain of their own.
inline constexpr std::string_view kAgyAccountDomain = "accounts.google.com";
inline constexpr std::string_view kXaiAccountDomain = "x.ai";
inline constexpr std::string_view kClaudeAccountDomain = "claude.ai";
inline constexpr std::string_view kWorkbuddyAccountDomain = "workbuddy";

// The service id itself, or "Unsupported auth provider: {}" (exact, case-sensitive).
Result<std::string> parse_auth_provider(std::string_view id);

struct ManagedAuthAccount {
  std::string id;
  std::string provider;
  std::string login;
  std::optional<std::string> avatar_url;  // written as null when unknown
  std::int64_t authenticated_at = 0;
  bool is_default = false;
  std::string github_domain;
  bool reauth_required = false;
  bool requires_reauth = false;
  std::optional<std::string> account_kind;
  std::optional<std::int64_t> login_expires_at;
  std::optional<std::string> plan;
  std::optional<std::string> rate_limit_tier;
  friend bool operator==(const ManagedAuthAccount&, const ManagedAuthAccount&) = default;
};
const RecordDesc<ManagedAuthAccount>& record_desc(Tag<ManagedAuthAccount>);

// The accounts of a kind whose sign-ins are sealed at rest cannot be opened in this session: the
// key is out of reach. `key` names the reason ("accounts.sealKey.keyringUnavailable",
// "accounts.sealKey.missing"), which the interface words in its own language; `message` is the
// back end's text of it, with what to do.
struct AccountsLocked {
  std::string key;
  std::string message;
  friend bool operator==(const AccountsLocked&, const AccountsLocked&) = default;
};
const RecordDesc<AccountsLocked>& record_desc(Tag<AccountsLocked>);

struct ManagedAuthStatus {
  std::string provider;
  bool authenticated = false;
  std::optional<std::string> default_account_id;  // null when none
  std::optional<std::string> migration_error;     // null when none
  std::vector<ManagedAuthAccount> accounts;
  std::optional<std::string> uncollected_login;  // left out when absent
  std::optional<AccountsLocked> accounts_locked;  // left out when absent
  friend bool operator==(const ManagedAuthStatus&, const ManagedAuthStatus&) = default;
};
const RecordDesc<ManagedAuthStatus>& record_desc(Tag<ManagedAuthStatus>);

struct ManagedLoginStart {
  std::string provider;
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  bool browser_opened = false;
  std::optional<std::string> login_surface;
  friend bool operator==(const ManagedLoginStart&, const ManagedLoginStart&) = default;
};
const RecordDesc<ManagedLoginStart>& record_desc(Tag<ManagedLoginStart>);

// The vendors' device-flow replies the sign-in centre reads (objects, or arrays in field order;
// unknown keys skipped, a repeated key refused).

// GitHub's device-code reply: all five fields required.
struct GitHubDeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  friend bool operator==(const GitHubDeviceCodeResponse&,
                         const GitHubDeviceCodeResponse&) = default;
};
const RecordDesc<GitHubDeviceCodeResponse>& record_desc(Tag<GitHubDeviceCodeResponse>);

// GitHub's token poll reply: a token or an error, every field optional.
struct GitHubOAuthResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  friend bool operator==(const GitHubOAuthResponse&, const GitHubOAuthResponse&) = default;
};
const RecordDesc<GitHubOAuthResponse>& record_desc(Tag<GitHubOAuthResponse>);

namespace codex {

// The ChatGPT device-code reply: the interval is any JSON value (null counts as absent).
struct DeviceCodeResponse {
  std::string device_auth_id;
  std::string user_code;
  std::optional<json::Value> interval;
  std::optional<std::uint64_t> expires_in;
  friend bool operator==(const DeviceCodeResponse&, const DeviceCodeResponse&) = default;
};
const RecordDesc<DeviceCodeResponse>& record_desc(Tag<DeviceCodeResponse>);

// The ChatGPT device-code poll's success: the code and the verifier to exchange.
struct DevicePollSuccess {
  std::string authorization_code;
  std::string code_verifier;
  friend bool operator==(const DevicePollSuccess&, const DevicePollSuccess&) = default;
};
const RecordDesc<DevicePollSuccess>& record_desc(Tag<DevicePollSuccess>);

}  // namespace codex

// The polling interval of a ChatGPT device-code sign-in: the reply's interval n (a non-negative
// integer, or a text of decimal digits after at most one "+") as max(n, 1) + 3; anything else
// counts as 5, so 8.
std::uint64_t codex_poll_interval_secs(const std::optional<json::Value>& interval);

// A started device-code sign-in: the reply's values, browser not opened, no surface.
ManagedLoginStart new_login_start(std::string provider, std::string device_code,
                                  std::string user_code, std::string verification_uri,
                                  std::uint64_t expires_in, std::uint64_t interval);

// Whether `id` is the default account (exact comparison; no default means none is).
bool is_default_account(std::string_view id, const std::optional<std::string>& default_id);

// The entry of an account manager's summary (Copilot, Codex): the default when its id equals
// `default_id`; `requires_reauth` false.
ManagedAuthAccount summary_to_auth_account(const AccountSummary& summary, std::string provider,
                                           const std::optional<std::string>& default_id);

// Converters of the services whose stored accounts live outside the account-store files.
ManagedAuthAccount managed_xai_account(std::string account_id,
                                       const std::optional<std::string>& email,
                                       std::int64_t authenticated_at, bool requires_reauth,
                                       const std::optional<std::string>& default_id);

struct ClaudeAccountFacts {
  std::string local_id;
  std::string label;  // the Claude account label
  std::int64_t added_at = 0;
  bool requires_reauth = false;
  std::optional<std::int64_t> login_expires_at;
  std::optional<std::string> plan;
  std::optional<std::string> rate_limit_tier;
};
// A Claude account is never the default in its entry.
ManagedAuthAccount managed_claude_account(ClaudeAccountFacts facts);

// The e-mail of an Antigravity sign-in result: its trimmed "id_token_email", else the trimmed
// e-mail of its "id_token"'s identity claims; none when neither gives a non-blank text.
std::optional<std::string> agy_account_email(const json::Value& signin);

// The claims of an identity token's payload (its second dot-separated part, base64url without
// padding, trailing "=" tolerated), unverified. Read as a record: an object (other claims
// skipped, a repeated claim refused) or the positional array [sub, email, name]. The identity is
// none when the payload does not decode or read, or names no subject ("sub" absent or empty): a
// token that says whose it is not identifies no account, and its e-mail is not taken either.
struct IdentityClaims {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  friend bool operator==(const IdentityClaims&, const IdentityClaims&) = default;
};
const RecordDesc<IdentityClaims>& record_desc(Tag<IdentityClaims>);
std::optional<IdentityClaims> decode_id_token_identity(std::string_view token);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ManagedAuthAccount);
TALLOWBY_RECORD_EXTERN(::tallowby::models::AccountsLocked);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ManagedAuthStatus);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ManagedLoginStart);
TALLOWBY_RECORD_EXTERN(::tallowby::models::IdentityClaims);
TALLOWBY_RECORD_EXTERN(::tallowby::models::GitHubDeviceCodeResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::models::GitHubOAuthResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::models::codex::DeviceCodeResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::models::codex::DevicePollSuccess);
