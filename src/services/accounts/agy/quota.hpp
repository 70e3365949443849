#pragma once
// The Antigravity quota: agy's own usage report (`agy --print /usage`, 30 s, its process group
// killed past that) read into tiers, and the one cached live result shared by every caller, with
// each successful live quota recorded as the account's `last_quota`. Other accounts answer the
// quota stored for them; agy is never run while a gateway is configured.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/agy/state.hpp"

namespace tallowby::services::accounts::agy_account {

inline constexpr std::string_view kQuotaTarget = "tallowby_lib::services::subscription_agy";
inline constexpr std::chrono::seconds kQuotaTtl{20};

using AgyQuotaOutcome = std::expected<models::SubscriptionQuota, std::string>;

// The tier of a bucket id ("3p-5h", "gemini-5h", "3p-weekly", "gemini-weekly",
// "gemini-argon-wtu-weekly"); none for another id or without a fraction.
std::optional<models::QuotaTier> agy_bucket_to_tier(std::string_view id,
                                                    std::optional<double> remaining_fraction,
                                                    std::optional<std::string> reset_time);
void sort_agy_tiers(std::vector<models::QuotaTier>& tiers);

// How the usage run ended.
struct AgyUsageRun {
  enum class End : std::uint8_t { StartFailed, TimedOut, Finished };
  End end = End::Finished;
  std::string error;
  int status = 0;
  std::string stdout_text;
  std::string stderr_text;
};
AgyQuotaOutcome finish_agy_quota(const AgyUsageRun& run);

// Usable, or the quota that says why not.
std::optional<models::SubscriptionQuota> load_agy_quota_credentials(
    const Result<std::optional<std::string>>& read);
// Whether SSH_CONNECTION, SSH_CLIENT, SSH_TTY or AGY_CLI_FORCE_FILE_TOKEN_STORAGE is set.
bool agy_uses_file_token_storage();

// The live query of agy's current sign-in (no cache, nothing recorded).
awaitable<AgyQuotaOutcome> query_agy_quota(AgyAccountState& state);

struct AgyCachedQuota {
  AgyQuotaOutcome outcome;
  bool gateway = false;  // the gateway check of this request
};
// `account_id` none: agy's current account. See the source for the cache rules.
awaitable<AgyCachedQuota> query_agy_quota_cached(AgyAccountState& state,
                                                 std::optional<std::string> account_id,
                                                 bool force, std::chrono::seconds ttl);

}  // namespace tallowby::services::accounts::agy_account
