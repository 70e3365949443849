#pragma once
// The quota record's makers and vocabulary: the records made without a vendor answer, the
// window orders of Claude and Gemini, the plan-name wording, and the Claude account quota
// (the record with the account's plan). Every quota query and the account services use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/quota_records.hpp"

namespace tallowby::services::subscription {

using models::CredentialStatus;
using models::SubscriptionQuota;

// No saved login, or a tool without a query: `not_found`, no message, no `queriedAt`.
SubscriptionQuota subscription_quota_empty(std::string_view tool);
// Why no quota could be read: the message as both `credentialMessage` and `error`, `queriedAt`
// now.
SubscriptionQuota subscription_quota_with_status(std::string_view tool, CredentialStatus status,
                                                 std::string message);

// five_hour 0, seven_day 1, seven_day_fable 2, seven_day_opus 3, seven_day_sonnet 4, other 5.
int claude_tier_rank(std::string_view name);
// gemini_pro 0, gemini_flash 1, gemini_flash_lite 2, other 3.
int gemini_tier_rank(std::string_view name);
// Stable sorts by those ranks.
void sort_claude_tiers(std::vector<models::QuotaTier>& tiers);
void sort_gemini_tiers(std::vector<models::QuotaTier>& tiers);

// Split at "_", "-" and " ", empty pieces dropped, each piece's first character upper-cased
// (ASCII), joined with single spaces.
std::string title_case_words(std::string_view text);
// Split at the same characters, empty pieces kept, each piece's first character upper-cased
// (full Unicode), joined with single spaces.
std::string humanize_plan_name(std::string_view text);
// The ChatGPT plan code's display name; "unknown" and a blank code give none.
std::optional<std::string> codex_plan_display_name(std::string_view plan_type);

// The account's plan as its Claude credentials name it.
struct ClaudeAccountPlan {
  std::optional<std::string> subscription_type;
  std::optional<std::string> rate_limit_tier;
  friend bool operator==(const ClaudeAccountPlan&, const ClaudeAccountPlan&) = default;
};

// The answer of the Claude account quota: the quota, and the plan when its subscription type
// is known.
struct ClaudeAccountQuota {
  SubscriptionQuota quota;
  std::optional<ClaudeAccountPlan> plan;
  friend bool operator==(const ClaudeAccountQuota&, const ClaudeAccountQuota&) = default;
};

// `plan` is kept only when present with a subscription type.
ClaudeAccountQuota build_claude_account_quota(SubscriptionQuota quota,
                                              const std::optional<ClaudeAccountPlan>& plan);
// The quota's keys at the top level, then `plan` {subscriptionType, rateLimitTier} when present.
json::Value claude_account_quota_json(const ClaudeAccountQuota& answer);
// The plan named by the `claudeAiOauth` entry of Claude credentials (`subscriptionType`,
// `rateLimitTier` texts); none when the entry is missing.
std::optional<ClaudeAccountPlan> claude_plan_from_credentials(const json::Value& credentials);
// Whether a time field of Claude credentials (`expiresAt`, `refreshTokenExpiresAt`) lies strictly
// before the current second.
bool claude_credentials_time_expired(const json::Value& value);
// The account uuid of a Claude identity key ("<account uuid>:<organization uuid>"): the text
// before the first colon, or all of it.
std::string_view claude_identity_account_uuid(std::string_view identity_key);

}  // namespace tallowby::services::subscription
