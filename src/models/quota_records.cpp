#include "models/quota_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const EnumDesc<CredentialStatus>& enum_desc(Tag<CredentialStatus>) {
  static const auto d = enumeration<CredentialStatus>(
      "CredentialStatus", {{CredentialStatus::Valid, "valid"},
                           {CredentialStatus::Expired, "expired"},
                           {CredentialStatus::RefreshPending, "refresh_pending"},
                           {CredentialStatus::NotFound, "not_found"},
                           {CredentialStatus::ParseError, "parse_error"}});
  return d;
}

const RecordDesc<QuotaTier>& record_desc(Tag<QuotaTier>) {
  static const auto d = record<QuotaTier>("QuotaTier")
                            .field("name", &QuotaTier::name)
                            .field("utilization", &QuotaTier::utilization)
                            .field("resetsAt", &QuotaTier::resets_at, WriteAlways{})
                            .field("usedValueUsd", &QuotaTier::used_value_usd)
                            .field("maxValueUsd", &QuotaTier::max_value_usd);
  return d;
}

const RecordDesc<ExtraUsage>& record_desc(Tag<ExtraUsage>) {
  static const auto d = record<ExtraUsage>("ExtraUsage")
                            .field("isEnabled", &ExtraUsage::is_enabled)
                            .field("monthlyLimit", &ExtraUsage::monthly_limit, WriteAlways{})
                            .field("usedCredits", &ExtraUsage::used_credits, WriteAlways{})
                            .field("utilization", &ExtraUsage::utilization, WriteAlways{})
                            .field("currency", &ExtraUsage::currency, WriteAlways{});
  return d;
}

const RecordDesc<ResetCredits>& record_desc(Tag<ResetCredits>) {
  static const auto d =
      record<ResetCredits>("ResetCredits").field("expiresAt", &ResetCredits::expires_at);
  return d;
}

const RecordDesc<SubscriptionQuota>& record_desc(Tag<SubscriptionQuota>) {
  using Q = SubscriptionQuota;
  static const auto d = record<Q>("SubscriptionQuota")
                            .field("tool", &Q::tool)
                            .field("credentialStatus", &Q::credential_status)
                            .field("credentialMessage", &Q::credential_message, WriteAlways{})
                            .field("success", &Q::success)
                            .field("tiers", &Q::tiers)
                            .field("extraUsage", &Q::extra_usage, WriteAlways{})
                            .field("resetCredits", &Q::reset_credits)
                            .field("creditsBalance", &Q::credits_balance)
                            .field("planName", &Q::plan_name)
                            .field("error", &Q::error, WriteAlways{})
                            .field("queriedAt", &Q::queried_at, WriteAlways{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CredentialStatus);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::QuotaTier);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ExtraUsage);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ResetCredits);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SubscriptionQuota);
