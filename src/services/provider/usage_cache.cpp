#include "services/provider/usage_cache.hpp"

#include <mutex>

namespace tallowby::services::provider {

void ProviderUsageCache::put(models::AppType app, const std::string& provider_id,
                             models::UsageResult result) {
  std::unique_lock lock(mu_);
  entries_.insert_or_assign({app, provider_id}, std::move(result));
}

std::optional<models::UsageResult> ProviderUsageCache::get(models::AppType app,
                                                           const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  if (auto it = entries_.find({app, provider_id}); it != entries_.end()) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace tallowby::services::provider
