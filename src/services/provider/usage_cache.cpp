#include "services/provider/usage_cache.hpp"

namespace tallowby::services::provider {

namespace {

template <class Map, class K, class V>
void store(Map& map, K key, V value) {
  std::unique_lock lock(map.mu);
  map.entries.insert_or_assign(std::move(key), std::move(value));
}

template <class Map, class K>
void forget(Map& map, const K& key) {
  {
    std::shared_lock lock(map.mu);
    if (map.entries.find(key) == map.entries.end()) {
      return;
    }
  }
  std::unique_lock lock(map.mu);
  map.entries.erase(key);
}

template <class Map, class K>
ResetCreditCount reset_count(const Map& map, const K& key) {
  std::shared_lock lock(map.mu);
  auto it = map.entries.find(key);
  if (it == map.entries.end()) {
    return {};
  }
  if (!it->second.reset_credits) {
    return {.kind = ResetCreditCount::Kind::NoBlock, .count = 0};
  }
  return {.kind = ResetCreditCount::Kind::Count,
          .count = it->second.reset_credits->expires_at.size()};
}

template <class Map>
void clear(Map& map) {
  std::unique_lock lock(map.mu);
  map.entries.clear();
}

}  // namespace

void UsageCache::cache_subscription_quota(models::AppType app, Quota quota) {
  store(subscriptions_, app, std::move(quota));
}
void UsageCache::cache_codex_oauth_quota(std::string account_id, Quota quota) {
  store(codex_accounts_, std::move(account_id), std::move(quota));
}
void UsageCache::cache_claude_account_quota(std::string account_id, Quota quota) {
  store(claude_accounts_, std::move(account_id), std::move(quota));
}
void UsageCache::cache_xai_oauth_quota(std::string account_id, Quota quota) {
  store(xai_accounts_, std::move(account_id), std::move(quota));
}
void UsageCache::cache_agy_account_quota(std::string account_id, Quota quota) {
  store(agy_accounts_, std::move(account_id), std::move(quota));
}
void UsageCache::cache_provider_usage(models::AppType app, std::string provider_id, Usage result) {
  store(provider_usage_, std::make_pair(app, std::move(provider_id)), std::move(result));
}

ResetCreditCount UsageCache::codex_reset_credit_count(const std::string& account_id) const {
  return reset_count(codex_accounts_, account_id);
}
ResetCreditCount UsageCache::subscription_reset_credit_count(models::AppType app) const {
  return reset_count(subscriptions_, app);
}

void UsageCache::forget_provider_usage(models::AppType app, const std::string& provider_id) {
  forget(provider_usage_, std::make_pair(app, provider_id));
}
void UsageCache::forget_subscription_quota(models::AppType app) { forget(subscriptions_, app); }

bool UsageCache::has_provider_usage(models::AppType app, const std::string& provider_id) const {
  std::shared_lock lock(provider_usage_.mu);
  return provider_usage_.entries.contains(std::make_pair(app, provider_id));
}

void UsageCache::clear_usage_cache() {
  clear(subscriptions_);
  clear(provider_usage_);
  clear(codex_accounts_);
  clear(claude_accounts_);
  clear(xai_accounts_);
  clear(agy_accounts_);
}

}  // namespace tallowby::services::provider
