#pragma once
// CodeBuddy quota: the billing credentials read from an account's stored sign-in, the rule that
// sends its token only to the vendor's own sites, the billing service's envelope and its two
// reply parsers, one billing request, and the quota command's body with its cache (299 s per
// account and language).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "models/record.hpp"
#include "services/accounts/codebuddy/account.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::accounts::codebuddy {

inline constexpr std::string_view kQuotaLogTarget =
    "tallowby_lib::services::codebuddy_account::quota";
inline constexpr std::size_t kBillingBodyLimit = 256 * 1024;
inline constexpr std::int64_t kQuotaCacheSeconds = 299;

const models::RecordDesc<CodebuddyQuota>& record_desc(models::Tag<CodebuddyQuota>);

struct CodebuddyQuotaCredentials {
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> refresh_expires_at;
  std::string access_token;
  std::string uid;
  std::optional<std::string> domain;
  std::optional<std::string> enterprise_id;
};

std::optional<CodebuddyQuotaCredentials> read_codebuddy_quota_credentials(std::string_view raw);

// The vendor's seven sign-in sites from `endpoints`.
std::vector<std::string> codebuddy_known_sites(const core::ServiceEndpoints& endpoints);
// "https://<host>" (with the configured billing port, when one is set) for a domain that is one
// of the known sites or below one; none otherwise.
std::optional<std::string> codebuddy_quota_base_url(const std::optional<std::string>& domain,
                                                    const core::ServiceEndpoints& endpoints);

struct NoData {};
using Envelope = std::variant<json::Value, NoData, std::string>;
Envelope read_codebuddy_envelope(std::string_view body);

struct CodebuddyQuotaFigures {
  std::optional<std::string> plan_name;
  std::optional<std::vector<models::WorkBuddyCreditExpiry>> expiries;
  double total = 0, remaining = 0, used = 0;
  bool is_paid = false, enterprise = false, unlimited = false;
};
std::expected<CodebuddyQuotaFigures, std::string> parse_codebuddy_personal_quota(
    std::string_view body);
std::expected<CodebuddyQuotaFigures, std::string> parse_codebuddy_enterprise_quota(
    std::string_view body, std::int64_t now_ms);

CodebuddyQuota codebuddy_quota_success(CodebuddyQuotaFigures figures);
CodebuddyQuota codebuddy_quota_failure(CredentialStatus status, std::string error);

// "zh" for none or a value starting with "zh" (any case), else "en".
std::string normalise_quota_language(const std::optional<std::string>& lang);

struct CodebuddyBillingEnv {
  std::shared_ptr<::tallowby::proxy::HttpClient> client;
  core::ServiceEndpoints endpoints;
  std::chrono::milliseconds timeout{10'000};
};

struct BillingReply {
  std::uint16_t status = 0;
  std::string body;
};
// One POST; a transport, 401, read or size failure is a finished failure answer.
awaitable<std::variant<BillingReply, CodebuddyQuota>> request_codebuddy_billing(
    const CodebuddyBillingEnv& env, std::string origin, std::string path, std::string lang,
    CodebuddyQuotaCredentials credentials, json::Value body);

std::expected<std::vector<models::WorkBuddyCreditExpiry>, std::string>
parse_codebuddy_credit_expiries(const std::vector<std::string>& bodies, std::int64_t now_ms);

// The quota command's body.
awaitable<Result<CodebuddyQuota>> codebuddy_account_quota(
    std::shared_ptr<CodebuddyAccountState> state, CodebuddyBillingEnv env, std::string account_id,
    std::optional<std::string> lang, bool force);

}  // namespace tallowby::services::accounts::codebuddy

TALLOWBY_RECORD_EXTERN(::tallowby::services::accounts::codebuddy::CodebuddyQuota);
