#pragma once
// The latest quota and usage results of this process, kept for the tray's quota lines: a
// tool's own subscription, the signed-in Codex, Claude, xAI and Antigravity accounts, and each
// provider card's usage result. Never written to disk; emptied after a database import or a
// backup restore. The query commands and the tray refresh store here; the tray reads summaries
// built in place under the read lock by a summariser it passes in.
//
// Six maps, each behind its own readers-writer lock; an operation holds exactly one lock. (A C++
// lock cannot be left poisoned by a failing holder, so there is no poisoned-lock branch.)

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "models/app_type.hpp"
#include "models/quota_records.hpp"
#include "models/usage_result.hpp"

namespace tallowby::services::provider {

// What a reset-credit count read found.
struct ResetCreditCount {
  enum class Kind : std::uint8_t { NoEntry, NoBlock, Count };
  Kind kind = Kind::NoEntry;
  std::size_t count = 0;  // Count: the number of reset credits held
  friend bool operator==(const ResetCreditCount&, const ResetCreditCount&) = default;
};

class UsageCache {
 public:
  using Quota = models::SubscriptionQuota;
  using Usage = models::UsageResult;

  // Stores replace the entry of the same key; nothing is merged.
  void cache_subscription_quota(models::AppType app, Quota quota);
  void cache_codex_oauth_quota(std::string account_id, Quota quota);
  void cache_claude_account_quota(std::string account_id, Quota quota);
  void cache_xai_oauth_quota(std::string account_id, Quota quota);
  void cache_agy_account_quota(std::string account_id, Quota quota);
  void cache_provider_usage(models::AppType app, std::string provider_id, Usage result);

  // Summary reads: `summarise(const record&)` runs under the read lock and returns an optional
  // summary; an absent key gives the empty one.
  template <class F>
  auto subscription_quota_summary(models::AppType app, F&& summarise) const {
    return read(subscriptions_, app, std::forward<F>(summarise));
  }
  template <class F>
  auto codex_account_quota_summary(const std::string& id, F&& summarise) const {
    return read(codex_accounts_, id, std::forward<F>(summarise));
  }
  template <class F>
  auto claude_account_quota_summary(const std::string& id, F&& summarise) const {
    return read(claude_accounts_, id, std::forward<F>(summarise));
  }
  template <class F>
  auto xai_account_quota_summary(const std::string& id, F&& summarise) const {
    return read(xai_accounts_, id, std::forward<F>(summarise));
  }
  template <class F>
  auto agy_account_quota_summary(const std::string& id, F&& summarise) const {
    return read(agy_accounts_, id, std::forward<F>(summarise));
  }
  template <class F>
  auto provider_usage_summary(models::AppType app, const std::string& provider_id,
                              F&& summarise) const {
    return read(provider_usage_, std::make_pair(app, provider_id), std::forward<F>(summarise));
  }

  ResetCreditCount codex_reset_credit_count(const std::string& account_id) const;
  ResetCreditCount subscription_reset_credit_count(models::AppType app) const;

  // Removes the entry when present (looked up under the read lock first).
  void forget_provider_usage(models::AppType app, const std::string& provider_id);
  void forget_subscription_quota(models::AppType app);
  bool has_provider_usage(models::AppType app, const std::string& provider_id) const;
  // Empties the six maps, one write lock at a time.
  void clear_usage_cache();

 private:
  template <class K, class V>
  struct Guarded {
    mutable std::shared_mutex mu;  // guards entries
    std::map<K, V> entries;
  };

  template <class K, class V, class Key, class F>
  static auto read(const Guarded<K, V>& map, const Key& key, F&& summarise)
      -> std::invoke_result_t<F&, const V&> {
    std::shared_lock lock(map.mu);
    auto it = map.entries.find(key);
    if (it == map.entries.end()) {
      return {};
    }
    return summarise(it->second);
  }

  Guarded<models::AppType, Quota> subscriptions_;
  Guarded<std::string, Quota> codex_accounts_;
  Guarded<std::string, Quota> claude_accounts_;
  Guarded<std::string, Quota> xai_accounts_;
  Guarded<std::string, Quota> agy_accounts_;
  Guarded<std::pair<models::AppType, std::string>, Usage> provider_usage_;
};

}  // namespace tallowby::services::provider
