#pragma once
// The subscription quota result: the record a quota query ends in, cached for the usage
// view and kept as an account's last quota. Written for the interface and read back from
// the account stores.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace tallowby::models {

enum class CredentialStatus : std::uint8_t { Valid, Expired, RefreshPending, NotFound, ParseError };
const EnumDesc<CredentialStatus>& enum_desc(Tag<CredentialStatus>);

// One quota window ("five_hour", "seven_day", ...).
struct QuotaTier {
  std::string name;
  double utilization = 0;
  std::optional<std::string> resets_at;
  std::optional<double> used_value_usd;
  std::optional<double> max_value_usd;
  friend bool operator==(const QuotaTier&, const QuotaTier&) = default;
};
const RecordDesc<QuotaTier>& record_desc(Tag<QuotaTier>);

// Pay-as-you-go usage beside the subscription.
struct ExtraUsage {
  bool is_enabled = false;
  std::optional<double> monthly_limit;
  std::optional<double> used_credits;
  std::optional<double> utilization;
  std::optional<std::string> currency;
  friend bool operator==(const ExtraUsage&, const ExtraUsage&) = default;
};
const RecordDesc<ExtraUsage>& record_desc(Tag<ExtraUsage>);

struct ResetCredits {
  std::vector<std::optional<std::string>> expires_at;
  friend bool operator==(const ResetCredits&, const ResetCredits&) = default;
};
const RecordDesc<ResetCredits>& record_desc(Tag<ResetCredits>);

struct SubscriptionQuota {
  std::string tool;
  CredentialStatus credential_status = CredentialStatus::Valid;
  std::optional<std::string> credential_message;
  bool success = false;
  std::vector<QuotaTier> tiers;
  std::optional<ExtraUsage> extra_usage;
  std::optional<ResetCredits> reset_credits;
  std::optional<double> credits_balance;
  std::optional<std::string> plan_name;
  std::optional<std::string> error;
  std::optional<std::int64_t> queried_at;
  friend bool operator==(const SubscriptionQuota&, const SubscriptionQuota&) = default;
};
const RecordDesc<SubscriptionQuota>& record_desc(Tag<SubscriptionQuota>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::CredentialStatus);
TALLOWBY_RECORD_EXTERN(::tallowby::models::QuotaTier);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ExtraUsage);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ResetCredits);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SubscriptionQuota);
