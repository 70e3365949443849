#pragma once
// Volcengine coding-plan usage: the account OpenAPI's actions signed with the AccessKey pair
// (HMAC-SHA256 over a canonical request), the reply classification, and the two usage actions
// asked in turn.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "services/coding_plan/dispatcher.hpp"

namespace tallowby::services::coding_plan {

inline constexpr std::string_view kVolcengineContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kVolcengineSignedHeaders =
    "host;x-date;x-content-sha256;content-type";
inline constexpr std::string_view kVolcengineHint =
    "Check the AccessKey ID / Secret are correct and the account has Ark usage-query (OpenAPI) "
    "permission.";

struct VolcengineSignature {
  std::string authorization;
  std::string x_date;
  std::string content_sha256;
  friend bool operator==(const VolcengineSignature&, const VolcengineSignature&) = default;
};

struct VolcengineCallError {
  enum class Kind : std::uint8_t { Auth, Api, Transport };
  Kind kind = Kind::Transport;
  std::string message;
  friend bool operator==(const VolcengineCallError&, const VolcengineCallError&) = default;
};

// Letters, digits and "-._~" as they are; every other byte "%XX" (upper-case hex).
std::string percent_encode_unreserved(std::string_view text);
// "Action=...&Region=...&Version=2024-01-01", names sorted bytewise, both sides encoded.
std::string volcengine_query_string(std::string_view action, std::string_view region);
// The ten-line canonical request (LF separators, none after the payload hash).
std::string volcengine_canonical_request(std::string_view host, std::string_view query,
                                         std::string_view x_date, std::string_view payload_hash);
// `host` is the signed host line (the OpenAPI host, with its port when it has one).
VolcengineSignature sign_volcengine_request(std::string_view access_key_id,
                                            std::string_view secret_access_key,
                                            std::string_view region, std::string_view host,
                                            std::string_view query, std::string_view body,
                                            std::chrono::system_clock::time_point at);
// (code, message) of the reply's error block; none without one or when both are empty.
std::optional<std::pair<std::string, std::string>> parse_volcengine_error(const json::Value& v);
bool is_volcengine_auth_code(std::string_view code);

// One signed POST of an action; the reply's JSON, or the classified failure.
awaitable<std::expected<json::Value, VolcengineCallError>> volcengine_signed_post(
    const CodingPlanEnv& env, const std::string& region, const std::string& access_key_id,
    const std::string& secret_access_key, const std::string& action);

// The first host label starting "cn-" or "ap-"; "cn-beijing" without one.
std::string volcengine_region_from_url(std::string_view base_url);
std::vector<models::QuotaTier> parse_afp_usage_tiers(const json::Value& data);
std::vector<models::QuotaTier> parse_coding_plan_usage_tiers(const json::Value& data);
// "label=" and the first 700 characters of the value's compact JSON.
std::string raw_response_snippet(std::string_view label, const json::Value& value);

// "GetAFPUsage", then "GetCodingPlanUsage"; the credentials arrive trimmed.
awaitable<QuotaOutcome> query_volcengine_usage(const CodingPlanEnv& env,
                                               const std::string& base_url,
                                               const std::string& access_key_id,
                                               const std::string& secret_access_key);

}  // namespace tallowby::services::coding_plan
