#pragma once
// Which quota the tray shows under a tool's current provider (a signed-in account, the tool's own
// subscription, or the provider's usage query), read from the in-memory usage cache and turned
// into lines. The tray never queries a vendor here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/quota_records.hpp"
#include "models/usage_result.hpp"
#include "services/tray/quota_lines.hpp"
#include "services/tray/refresh.hpp"

namespace tallowby::services::provider {
class UsageCache;
}

namespace tallowby::services::tray {

struct TrayQuotaSource {
  enum class Kind : std::uint8_t {
    CodexAccount = 0,
    ClaudeAccount = 1,
    XaiAccount = 2,
    AgyAccount = 3,
    Subscription = 4,
    ProviderUsage = 5,
    None = 6,
  };
  Kind kind = Kind::None;
  std::string account_id;  // the four account kinds
  friend bool operator==(const TrayQuotaSource&, const TrayQuotaSource&) = default;
};

bool is_official_login(models::AppType app, const models::Provider& provider);
bool is_copilot_backed(models::AppType app, const models::Provider& provider);
bool is_official_subscription(models::AppType app, const models::Provider& provider);
// The tool's own sign-in card: Copilot CLI's official card or one without a "provider" object;
// WorkBuddy's, CodeBuddy's and Qoder's official cards.
bool is_login_card(models::AppType app, const models::Provider& provider);
// The Antigravity account the card is bound to, trimmed; none when blank.
std::optional<std::string> agy_account_of(const models::Provider& provider);

// `xai_default` is the xAI store's usable default account, used for an xAI card bound to none.
TrayQuotaSource tray_quota_source(models::AppType app, const models::Provider& provider,
                                  const std::optional<std::string>& xai_default = std::nullopt);

TrayQuotaDisplay quota_from_subscription(const TrayTexts& texts,
                                         const models::SubscriptionQuota& quota);
TrayQuotaDisplay quota_from_usage(const TrayTexts& texts, const models::UsageResult& usage);

// The cached entry of the source, none on a miss (kind None reads nothing).
TrayQuotaDisplay lookup_tray_quota(const provider::UsageCache& cache, const TrayTexts& texts,
                                   models::AppType app, const std::string& provider_id,
                                   const TrayQuotaSource& source);

// Drops what the source no longer reads: the tool's subscription entry unless the source is a
// Codex account or the subscription, and also the provider's usage entry when there is none.
void prune_tray_quota_cache(provider::UsageCache& cache, models::AppType app,
                            const std::string& provider_id, const TrayQuotaSource& source);

// Whether the tray's automatic refresh may query this source; `manual_only` is the
// official-quotas-by-hand setting.
bool should_run_usage_script(bool manual_only, const TrayQuotaSource& source,
                             const models::Provider& provider);

// How often the tray panel's pass may query a provider's own usage: an enabled script's
// `autoQueryInterval` in minutes (none for 0: never automatic), five minutes for a built-in query
// (Copilot usage), none when the source is not the provider's usage.
std::optional<std::chrono::minutes> tray_usage_query_interval(models::AppType app,
                                                              const models::Provider& provider,
                                                              const TrayQuotaSource& source);

// Whether the panel's pass queries this provider's usage now; stamps the provider's clock when
// it considers it (a provider seen for the first time with usage already cached only starts its
// clock).
bool panel_usage_due(models::AppType app, const models::Provider& provider, bool manual_only,
                     const std::optional<std::string>& xai_default,
                     const provider::UsageCache& cache, TrayUsageQueryClock& clock,
                     TrayClock::time_point now);

}  // namespace tallowby::services::tray
