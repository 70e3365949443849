#include "models/account_records.hpp"

#include "models/record_impl.hpp"

#include <cstdlib>

#include "core/fs.hpp"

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

const RecordDesc<AccountStore>& record_desc(Tag<AccountStore>) {
  static const auto d = record<AccountStore>("AccountStore")
                            .field("scopes", &AccountStore::scopes)
                            .field("active", &AccountStore::active);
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

namespace {

std::optional<std::string> text_at(const json::Value& v, std::string_view key) {
  const std::string* s = v.is_object() ? json::find_string(v, key) : nullptr;
  return s != nullptr && !s->empty() ? std::optional(*s) : std::nullopt;
}

json::Value nullable(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value wallets_json(const std::vector<DshWallet>& wallets) {
  json::Value out = json::Value::array();
  for (const auto& w : wallets) {
    json::Value e = json::Value::object();
    e["currency"] = w.currency;
    e["balance"] = w.balance;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

DshAccountProfile deepseek_profile_from_json(const json::Value& user) {
  DshAccountProfile p;
  if (!user.is_object()) {
    return p;
  }
  const json::Value* id_profile = json::find_member(user, "id_profile");
  p.id = text_at(user, "id");
  p.name = id_profile ? text_at(*id_profile, "name") : std::nullopt;
  for (std::string_view key : {"mobile", "mobile_number", "email"}) {
    if ((p.contact = text_at(user, key))) {
      break;
    }
  }
  p.avatar_url = id_profile ? text_at(*id_profile, "picture") : std::nullopt;
  return p;
}

std::optional<DshWallet> wallet_from_json(const json::Value& entry, bool positive_only) {
  auto currency = text_at(entry, "currency");
  auto balance = text_at(entry, "balance");
  if (!currency || !balance) {
    return std::nullopt;
  }
  if (positive_only) {
    char* end = nullptr;
    const double v = std::strtod(balance->c_str(), &end);
    if (end == balance->c_str() || *end != '\0' || !(v > 0)) {
      return std::nullopt;
    }
  }
  return DshWallet{std::move(*currency), std::move(*balance)};
}

std::vector<DshWallet> wallets_from_json(const json::Value& summary, std::string_view member,
                                         bool positive_only) {
  std::vector<DshWallet> out;
  const json::Value* list = summary.is_object() ? json::find_member(summary, member) : nullptr;
  if (list == nullptr || !list->is_array()) {
    return out;
  }
  for (const json::Value& entry : *list) {
    if (auto w = wallet_from_json(entry, positive_only)) {
      out.push_back(std::move(*w));
    }
  }
  return out;
}

std::string grant_fingerprint(std::string_view text) {
  return core::fs::sha256_hex(text);
}

json::Value to_json(const DshAccountStatus& s) {
  json::Value out = json::Value::object();
  out["signedIn"] = s.signed_in;
  out["expired"] = s.expired;
  out["issuer"] = nullable(s.issuer);
  if (s.profile) {
    json::Value p = json::Value::object();
    p["id"] = nullable(s.profile->id);
    p["name"] = nullable(s.profile->name);
    p["contact"] = nullable(s.profile->contact);
    p["avatarUrl"] = nullable(s.profile->avatar_url);
    out["profile"] = std::move(p);
  } else {
    out["profile"] = nullptr;
  }
  out["wallets"] = wallets_json(s.wallets);
  out["bonusWallets"] = wallets_json(s.bonus_wallets);
  out["usageUrl"] = nullable(s.usage_url);
  out["topUpUrl"] = nullable(s.top_up_url);
  out["error"] = nullable(s.error);
  out["queried"] = s.queried;
  out["grantFingerprint"] = nullable(s.grant_fingerprint);
  return out;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AccountProfile);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Credential);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SavedAccount);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AccountStore);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Acknowledged);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::WorkBuddyCreditExpiry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::WorkBuddyQuotaSnapshot);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AuthStatus);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UsageBucket);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UsageGroup);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CopilotModelBilling);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenErApiResponse);
