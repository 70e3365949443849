#pragma once
// The vendor billing service's replies as WorkBuddy and CodeBuddy accounts receive them: the
// reply envelope, the personal summary and the enterprise usage, the requests for credit
// expiries derived from a summary, and the reading of their answers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/account_records.hpp"

namespace tallowby::services::accounts::workbuddy {

inline constexpr std::string_view kSummaryPath = "/billing/meter/get-user-resource-summary";
inline constexpr std::string_view kEnterpriseUsagePath =
    "/v2/billing/meter/get-enterprise-user-usage";
inline constexpr std::string_view kFreePackagesPath =
    "/billing/meter/get-user-resource-free-packages";
inline constexpr std::string_view kPaidPackagesPath =
    "/billing/meter/get-user-resource-paid-packages";

inline constexpr std::string_view kFreePackageCodes[] = {
    "EEDUP_pbcw_537_JiivDd5BMF", "TCACA_code_008_cfWoLwvjU4", "TCACA_code_035_ArVxJcGDsm",
    "TCACA_code_006_DbXS0lrypC", "TCACA_code_039_KRcQj7wUat", "TCACA_code_040_mi9rCYg46x",
    "TCACA_code_007_nzdH5h4Nl0", "TCACA_code_028_NtpWi0jzXs", "TCACA_code_037_WxOD3MpI2o",
    "TCACA_code_029_6wCGEWquYy", "TCACA_code_030_BjSt89qTvr"};
inline constexpr std::string_view kPaidPackageCodes[] = {
    "TCACA_code_002_AkiJS3ZHF5", "TCACA_code_005_maRGyrHhw1", "TCACA_code_003_FAnt7lcmRT",
    "TCACA_code_023_4xbGhMrE6q", "TCACA_code_026_BaESVICNoi", "TCACA_code_027_0FCGVA6vSa",
    "TCACA_code_043_6oIkxT7Z0S", "TCACA_code_009_0XmEQc2xOf", "TCACA_code_038_OhvqZtiPKr",
    "TCACA_code_036_lupO5WgNdG"};

// Ten years of 365 days: expiries further away count as unknown.
inline constexpr std::int64_t kExpiryHorizonMs = 315'360'000'000;

using TextResult = std::expected<json::Value, std::string>;

struct BillingRequest {
  std::string path;
  json::Value body;
};

// The "data" object of a reply whose "code" reads as 0, else "额度接口返回错误（code={}）".
TextResult billing_reply_data(const json::Value& reply);
// A finite number above 0 (a number, or a numeric string), else 0.
double positive_number(const json::Value* value);
// Integer milliseconds, a string of digits, or "%Y-%m-%d %H:%M:%S" at UTC+08:00.
std::optional<std::int64_t> parse_billing_time_ms(const json::Value* value);

std::expected<models::WorkBuddyQuotaSnapshot, std::string> parse_workbuddy_summary(
    std::string_view body, std::int64_t queried_at);
std::expected<models::WorkBuddyQuotaSnapshot, std::string> parse_workbuddy_enterprise_usage(
    std::string_view body, std::int64_t now_ms);
std::optional<models::WorkBuddyCreditExpiry> enterprise_credit_expiry(const json::Value& data,
                                                                      double remaining,
                                                                      bool unlimited,
                                                                      std::int64_t now_ms);

// `date` is the local date as "YYYY-MM-DD".
std::vector<BillingRequest> credit_expiry_requests(std::string_view summary_body,
                                                   std::string_view date);
std::expected<std::vector<models::WorkBuddyCreditExpiry>, std::string> parse_credit_expiries(
    const std::vector<std::string>& bodies, std::int64_t now_ms);

// Today's date in the machine's local time zone, "YYYY-MM-DD".
std::string local_date_text();

}  // namespace tallowby::services::accounts::workbuddy
