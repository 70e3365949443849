#pragma once
// Codex quota protection: while a ChatGPT account's five-hour or weekly usage is at or above the
// user's thresholds, new requests on the official ChatGPT login are refused so that some quota
// is left for the user's own work. The store is the process-wide Codex rate-limit cache
// (proxy/rate_limit_headers.hpp), fed by the answers' usage headers, the subscription query and
// the official route's own usage query; this is its reading side and the decision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/quota_records.hpp"
#include "proxy/error.hpp"
#include "proxy/rate_limit_headers.hpp"
#include "settings/settings.hpp"

namespace tallowby::proxy {

// The official route's own usage query gives up after this long; the request then goes on as if
// nothing were known.
inline constexpr std::chrono::seconds kCodexUsageQueryTimeout{5};

// "codex-auto-review" in any ASCII case.
bool is_codex_auto_review_model(std::string_view model);

// The quota's "five_hour" tier as the five-hour window, "seven_day" or "weekly_limit" as the
// weekly one (a later tier replaces an earlier one); a tier whose utilization is negative or not
// finite is ignored. Observed at `now`.
CodexRateLimitSnapshot codex_snapshot_from_quota(const models::SubscriptionQuota& quota,
                                                 std::int64_t now);

std::optional<CodexRateLimitSnapshot> lookup_fresh_codex_snapshot(const CodexRateLimitCache& store,
                                                                  const std::string& key,
                                                                  std::int64_t now);
// A fresh stored snapshot of the key wins over `snapshot`; otherwise `snapshot` is stored.
// Answers the snapshot that now stands for the key.
CodexRateLimitSnapshot record_or_reuse_codex_snapshot(CodexRateLimitCache& store,
                                                      const std::string& key,
                                                      CodexRateLimitSnapshot snapshot,
                                                      std::int64_t now);

// None: the request may go. Otherwise CodexQuotaProtected naming each window at or above its
// threshold (the five-hour one first) and how to resume.
std::optional<ProxyError> decide_codex_quota_protection(
    const CodexRateLimitSnapshot& snapshot, const settings::CodexQuotaProtection& protection);

}  // namespace tallowby::proxy
