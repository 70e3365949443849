#pragma once
// The GitHub accounts signed in for Copilot as records: the store file copilot_auth.json (its
// multi-account form and the older single-token form), the Copilot token and user records of
// the GitHub API, the manager's error, and the pure rules around them: account keys, the
// default account, GitHub domains and the URLs built from them. The manager and the sign-in
// centre use these.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_endpoints.hpp"
#include "models/record.hpp"
#include "models/signin_records.hpp"

namespace tallowby::services::accounts::copilot {

inline constexpr std::string_view kStoreFileName = "copilot_auth.json";
inline constexpr std::string_view kLogTag = "CopilotAuth";
inline constexpr std::string_view kLogTarget = "tallowby_lib::proxy::providers::copilot_auth";
inline constexpr std::uint32_t kStoreVersion = 3;

struct CopilotAuthError {
  // In this order; the position is the variant's number.
  enum class Kind : std::uint8_t {
    DeviceFlowNotStarted,
    AuthorizationPending,
    AccessDenied,
    DeviceCodeExpired,
    GitHubTokenInvalid,
    ModelsUnauthorized,
    CopilotTokenFailed,
    Network,
    Parse,
    Io,
    NotSubscribed,
    AccountNotFound,
    InvalidGitHubDomain,
  };
  Kind kind = Kind::Parse;
  std::string text;  // the payload of the kinds that carry one

  static CopilotAuthError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  std::string display() const;
  friend bool operator==(const CopilotAuthError&, const CopilotAuthError&) = default;
};

template <class T>
using CopilotResult = std::expected<T, CopilotAuthError>;
using CopilotStatus = std::expected<void, CopilotAuthError>;

inline std::unexpected<CopilotAuthError> copilot_fail(CopilotAuthError::Kind kind,
                                                      std::string text = {}) {
  return std::unexpected(CopilotAuthError::of(kind, std::move(text)));
}

// ---- records -----------------------------------------------------------------------------------

struct GitHubUser {
  std::string login;
  std::uint64_t id = 0;
  std::optional<std::string> avatar_url;  // written as null when absent
  friend bool operator==(const GitHubUser&, const GitHubUser&) = default;
};

struct GitHubAccountData {
  std::string github_token;
  GitHubUser user;
  std::int64_t authenticated_at = 0;
  std::string github_domain;  // empty in a file without it: the public domain (filled on load)
  friend bool operator==(const GitHubAccountData&, const GitHubAccountData&) = default;
};

using CopilotAccounts = std::map<std::string, GitHubAccountData>;

struct CopilotAuthStore {
  std::uint32_t version = 0;
  CopilotAccounts accounts;
  std::optional<std::string> default_account_id;
  // The single-token form's keys: read, never written.
  std::optional<std::string> github_token;
  std::optional<std::int64_t> authenticated_at;
};

struct CopilotTokenResponse {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const CopilotTokenResponse&, const CopilotTokenResponse&) = default;
};

struct QuotaDetail {
  std::int64_t entitlement = 0;
  std::int64_t remaining = 0;
  double percent_remaining = 0;
  bool unlimited = false;
  std::optional<bool> has_quota;
  friend bool operator==(const QuotaDetail&, const QuotaDetail&) = default;
};
struct QuotaSnapshots {
  QuotaDetail chat;
  QuotaDetail completions;
  QuotaDetail premium_interactions;
  friend bool operator==(const QuotaSnapshots&, const QuotaSnapshots&) = default;
};
struct CopilotEndpoints {
  std::string api;
  std::optional<std::string> telemetry;
  friend bool operator==(const CopilotEndpoints&, const CopilotEndpoints&) = default;
};
// The Copilot user record of an account.
struct CopilotUsageResponse {
  std::string copilot_plan;
  std::optional<std::string> access_type_sku;
  std::string quota_reset_date;
  QuotaSnapshots quota_snapshots;
  std::optional<CopilotEndpoints> endpoints;
  friend bool operator==(const CopilotUsageResponse&, const CopilotUsageResponse&) = default;
};

// The public view of one account.
struct GitHubAccount {
  std::string id;
  std::string login;
  std::optional<std::string> avatar_url;
  std::int64_t authenticated_at = 0;
  bool is_default = false;
  std::string github_domain;
  friend bool operator==(const GitHubAccount&, const GitHubAccount&) = default;
};

const models::RecordDesc<GitHubUser>& record_desc(models::Tag<GitHubUser>);
const models::RecordDesc<GitHubAccountData>& record_desc(models::Tag<GitHubAccountData>);
const models::RecordDesc<CopilotAuthStore>& record_desc(models::Tag<CopilotAuthStore>);
const models::RecordDesc<CopilotTokenResponse>& record_desc(models::Tag<CopilotTokenResponse>);
const models::RecordDesc<QuotaDetail>& record_desc(models::Tag<QuotaDetail>);
const models::RecordDesc<QuotaSnapshots>& record_desc(models::Tag<QuotaSnapshots>);
const models::RecordDesc<CopilotEndpoints>& record_desc(models::Tag<CopilotEndpoints>);
const models::RecordDesc<CopilotUsageResponse>& record_desc(models::Tag<CopilotUsageResponse>);

// Less than 60 seconds left before `expires_at` (an expired token included).
bool copilot_token_expires_soon(const CopilotTokenResponse& token, std::int64_t now_unix);

// ---- hosts and URLs
// ------------------------------------------------------------------------------

// The GitHub and Copilot origins, from the vendor endpoints record.
struct CopilotHosts {
  std::string github_domain;      // the public GitHub domain
  std::string github_api;         // its API base
  std::string copilot_api;        // the public Copilot API origin
  std::string copilot_api_label;  // the label in front of an Enterprise domain's Copilot API host
  std::string enterprise_scheme;  // "https" ("http" in tests)
  static CopilotHosts from(const core::ServiceEndpoints& endpoints);
  bool is_public(std::string_view domain) const { return domain == github_domain; }
};

std::string github_api_base(const CopilotHosts& hosts, std::string_view domain);
std::string github_user_url(const CopilotHosts& hosts, std::string_view domain);
std::string copilot_token_url(const CopilotHosts& hosts, std::string_view domain);
std::string copilot_usage_url(const CopilotHosts& hosts, std::string_view domain);
std::string default_copilot_api_endpoint(const CopilotHosts& hosts, std::string_view domain);
// The record's `endpoints.api` when it may receive the bearer: an absolute URL with the public
// Copilot API origin's scheme, a host and no user information; none otherwise.
std::optional<std::string> usable_copilot_api_endpoint(const CopilotHosts& hosts,
                                                       std::string_view api);

// The domain typed at sign-in: trimmed, an "https://" or "http://" prefix and anything from the
// first "/", "?" or "#" removed, lower-cased. Only a host (letter-digit-hyphen labels, an IPv4
// literal or a bracketed IPv6 literal) with an optional port 1-65535 is accepted; anything else
// is InvalidGitHubDomain with the text as given.
CopilotResult<std::string> normalize_github_domain(std::string_view input);

// ---- accounts
// ------------------------------------------------------------------------------------

// The user id for the public domain (exact bytes), else "{domain}:{id}".
std::string github_account_key(const CopilotHosts& hosts, std::string_view domain,
                               std::uint64_t user_id);
GitHubAccount github_account_info(const CopilotHosts& hosts, const GitHubAccountData& account);
// Largest `authenticated_at`, ties to the byte-wise smallest key; none for no account.
std::optional<std::string> latest_copilot_account_id(const CopilotAccounts& accounts);
// The default first (when given), then newest first, then by login.
std::vector<GitHubAccount> list_copilot_accounts(const CopilotHosts& hosts,
                                                 const CopilotAccounts& accounts,
                                                 const std::optional<std::string>& default_id);

// The written form: version 3, the accounts, the default when there is one (two spaces, no
// final newline, no single-token keys).
std::string serialize_copilot_auth_store(const CopilotAccounts& accounts,
                                         const std::optional<std::string>& default_account_id);

// JSON for the interface: the record's key order, `access_type_sku` and `has_quota` left out
// when absent, `endpoints` and `telemetry` null when absent.
json::Value copilot_usage_json(const CopilotUsageResponse& usage);

}  // namespace tallowby::services::accounts::copilot

TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::GitHubUser);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::GitHubAccountData);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::CopilotAuthStore);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::CopilotTokenResponse);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::QuotaDetail);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::QuotaSnapshots);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::CopilotEndpoints);
TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::copilot::CopilotUsageResponse);
