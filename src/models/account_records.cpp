#include "models/account_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<AccountProfile>& record_desc(Tag<AccountProfile>) {
  using P = AccountProfile;
  static const auto d = record<P>("AccountProfile")
                            .field("username", &P::username, WriteAlways{})
                            .field("email", &P::email, WriteAlways{})
                            .field("plan", &P::plan, WriteAlways{})
                            .field("organizationId", &P::organization_id, WriteAlways{});
  return d;
}

const RecordDesc<Credential>& record_desc(Tag<Credential>) {
  static const auto d = record<Credential>("Credential")
                            .field("machineId", &Credential::machine_id)
                            .field("encryptedUser", &Credential::encrypted_user);
  return d;
}

const RecordDesc<SavedAccount>& record_desc(Tag<SavedAccount>) {
  static const auto d = record<SavedAccount>("SavedAccount")
                            .field("id", &SavedAccount::id)
                            .field("profile", &SavedAccount::profile)
                            .field("credential", &SavedAccount::credential);
  return d;
}

const RecordDesc<Acknowledged>& record_desc(Tag<Acknowledged>) {
  static const auto d = record<Acknowledged>("Acknowledged")
                            .field("catalog", &Acknowledged::catalog)
                            .field("login", &Acknowledged::login);
  return d;
}

const RecordDesc<WorkBuddyCreditExpiry>& record_desc(Tag<WorkBuddyCreditExpiry>) {
  using E = WorkBuddyCreditExpiry;
  static const auto d = record<E>("WorkBuddyCreditExpiry")
                            .field("credits", &E::credits)
                            .field("expiresAt", &E::expires_at, WriteAlways{});
  return d;
}

const RecordDesc<WorkBuddyQuotaSnapshot>& record_desc(Tag<WorkBuddyQuotaSnapshot>) {
  using S = WorkBuddyQuotaSnapshot;
  static const auto d = record<S>("WorkBuddyQuotaSnapshot")
                            .field("planName", &S::plan_name)
                            .field("isPaid", &S::is_paid, UseDefault{})
                            .field("total", &S::total)
                            .field("remaining", &S::remaining)
                            .field("used", &S::used)
                            .field("unlimited", &S::unlimited, UseDefault{}, WriteWhenTrue{})
                            .field("queriedAt", &S::queried_at)
                            .field("expiries", &S::expiries);
  return d;
}

const RecordDesc<AuthStatus>& record_desc(Tag<AuthStatus>) {
  static const auto d = record<AuthStatus>("AuthStatus")
                            .field("email", &AuthStatus::email)
                            .field("orgName", &AuthStatus::org_name)
                            .field("subscriptionType", &AuthStatus::subscription_type);
  return d;
}

ReadResult<AuthStatus> auth_status_from_output(std::string_view output) {
  const auto open = output.find('{');
  const auto close = output.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    // Let the reader describe what it found instead of the object.
    return from_text<AuthStatus>(output);
  }
  return from_text<AuthStatus>(output.substr(open, close - open + 1));
}

const RecordDesc<UsageBucket>& record_desc(Tag<UsageBucket>) {
  static const auto d = record<UsageBucket>("UsageBucket")
                            .field("id", &UsageBucket::id)
                            .field("remaining_fraction", &UsageBucket::remaining_fraction)
                            .field("reset_time", &UsageBucket::reset_time);
  return d;
}

const RecordDesc<UsageGroup>& record_desc(Tag<UsageGroup>) {
  static const auto d =
      record<UsageGroup>("UsageGroup").field("buckets", &UsageGroup::buckets, UseDefault{});
  return d;
}

const RecordDesc<CopilotModelBilling>& record_desc(Tag<CopilotModelBilling>) {
  static const auto d =
      record<CopilotModelBilling>("CopilotModelBilling")
          .field("auto_discount", &CopilotModelBilling::auto_discount, WriteAlways{});
  return d;
}

const RecordDesc<OpenErApiResponse>& record_desc(Tag<OpenErApiResponse>) {
  static const auto d = record<OpenErApiResponse>("OpenErApiResponse")
                            .field("result", &OpenErApiResponse::result)
                            .field("rates", &OpenErApiResponse::rates);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AccountProfile);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Credential);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SavedAccount);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Acknowledged);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::WorkBuddyCreditExpiry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::WorkBuddyQuotaSnapshot);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AuthStatus);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UsageBucket);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UsageGroup);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CopilotModelBilling);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenErApiResponse);
