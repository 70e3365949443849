#pragma once
// Records of the account stores and of the replies the account, quota and pricing code
// reads: saved Qoder accounts, the Codex client acknowledgement, WorkBuddy quota snapshots,
// the Claude sign-in status, Antigravity usage buckets, Copilot billing and exchange rates.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct AccountProfile {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> organization_id;
  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};
const RecordDesc<AccountProfile>& record_desc(Tag<AccountProfile>);

// The tool's own sign-in files, kept verbatim: they are written back unchanged on a switch.
struct Credential {
  std::string machine_id;
  std::string encrypted_user;
  friend bool operator==(const Credential&, const Credential&) = default;
};
const RecordDesc<Credential>& record_desc(Tag<Credential>);

struct SavedAccount {
  std::string id;
  AccountProfile profile;
  Credential credential;
  friend bool operator==(const SavedAccount&, const SavedAccount&) = default;
};
const RecordDesc<SavedAccount>& record_desc(Tag<SavedAccount>);

// The Qoder account catalogue: the saved accounts of each installation scope, in the order they
// were added, and the account last made active in each scope (absent or null reads as none).
struct AccountStore {
  std::map<std::string, std::vector<SavedAccount>> scopes;
  std::optional<std::map<std::string, std::string>> active;
  friend bool operator==(const AccountStore&, const AccountStore&) = default;
};
const RecordDesc<AccountStore>& record_desc(Tag<AccountStore>);

// The Codex client state the user last acknowledged (fingerprints).
struct Acknowledged {
  std::string catalog;
  std::optional<std::string> login;
  friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
};
const RecordDesc<Acknowledged>& record_desc(Tag<Acknowledged>);

struct WorkBuddyCreditExpiry {
  double credits = 0;
  std::optional<std::int64_t> expires_at;
  friend bool operator==(const WorkBuddyCreditExpiry&, const WorkBuddyCreditExpiry&) = default;
};
const RecordDesc<WorkBuddyCreditExpiry>& record_desc(Tag<WorkBuddyCreditExpiry>);

struct WorkBuddyQuotaSnapshot {
  std::optional<std::string> plan_name;
  bool is_paid = false;
  double total = 0;
  double remaining = 0;
  double used = 0;
  bool unlimited = false;
  std::int64_t queried_at = 0;
  std::optional<std::vector<WorkBuddyCreditExpiry>> expiries;
  friend bool operator==(const WorkBuddyQuotaSnapshot&, const WorkBuddyQuotaSnapshot&) = default;
};
const RecordDesc<WorkBuddyQuotaSnapshot>& record_desc(Tag<WorkBuddyQuotaSnapshot>);

// What `claude auth status --json` prints.
struct AuthStatus {
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> subscription_type;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};
const RecordDesc<AuthStatus>& record_desc(Tag<AuthStatus>);

// Reads the status from the command's output: only the text from the first "{" to the
// last "}" is parsed, so warning lines around the JSON do not matter.
ReadResult<AuthStatus> auth_status_from_output(std::string_view output);

struct UsageBucket {
  std::optional<std::string> id;
  std::optional<double> remaining_fraction;
  std::optional<std::string> reset_time;
  friend bool operator==(const UsageBucket&, const UsageBucket&) = default;
};
const RecordDesc<UsageBucket>& record_desc(Tag<UsageBucket>);

struct UsageGroup {
  std::vector<UsageBucket> buckets;
  friend bool operator==(const UsageGroup&, const UsageGroup&) = default;
};
const RecordDesc<UsageGroup>& record_desc(Tag<UsageGroup>);

struct CopilotModelBilling {
  std::optional<double> auto_discount;
  friend bool operator==(const CopilotModelBilling&, const CopilotModelBilling&) = default;
};
const RecordDesc<CopilotModelBilling>& record_desc(Tag<CopilotModelBilling>);

struct OpenErApiResponse {
  std::optional<std::string> result;
  std::optional<std::map<std::string, double>> rates;
  friend bool operator==(const OpenErApiResponse&, const OpenErApiResponse&) = default;
};
const RecordDesc<OpenErApiResponse>& record_desc(Tag<OpenErApiResponse>);

// ---- DeepSeek account status -------------------------------------------------------------------

struct DshAccountProfile {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> contact;
  std::optional<std::string> avatar_url;
  friend bool operator==(const DshAccountProfile&, const DshAccountProfile&) = default;
};

struct DshWallet {
  std::string currency;
  std::string balance;  // as the platform sent it
  friend bool operator==(const DshWallet&, const DshWallet&) = default;
};

struct DshAccountStatus {
  bool signed_in = false;
  bool expired = false;
  std::optional<std::string> issuer;
  std::optional<DshAccountProfile> profile;
  std::vector<DshWallet> wallets;
  std::vector<DshWallet> bonus_wallets;
  std::optional<std::string> usage_url;
  std::optional<std::string> top_up_url;
  std::optional<std::string> error;
  bool queried = false;
  std::optional<std::string> grant_fingerprint;
};

// The platform's user object: each field only from a non-empty string.
DshAccountProfile deepseek_profile_from_json(const json::Value& user);
// One wallet entry; with `positive_only` a balance that is not a number above zero drops it.
std::optional<DshWallet> wallet_from_json(const json::Value& entry, bool positive_only);
// The entries of `summary[member]` (none when it is no array).
std::vector<DshWallet> wallets_from_json(const json::Value& summary, std::string_view member,
                                         bool positive_only);
// SHA-256 of the text, 64 lower-case hex digits.
std::string grant_fingerprint(std::string_view text);
// The status as the interface reads it (every key present, in order).
json::Value to_json(const DshAccountStatus& status);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::AccountProfile);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Credential);
TALLOWBY_RECORD_EXTERN(::tallowby::models::SavedAccount);
TALLOWBY_RECORD_EXTERN(::tallowby::models::AccountStore);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Acknowledged);
TALLOWBY_RECORD_EXTERN(::tallowby::models::WorkBuddyCreditExpiry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::WorkBuddyQuotaSnapshot);
TALLOWBY_RECORD_EXTERN(::tallowby::models::AuthStatus);
TALLOWBY_RECORD_EXTERN(::tallowby::models::UsageBucket);
TALLOWBY_RECORD_EXTERN(::tallowby::models::UsageGroup);
TALLOWBY_RECORD_EXTERN(::tallowby::models::CopilotModelBilling);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenErApiResponse);
