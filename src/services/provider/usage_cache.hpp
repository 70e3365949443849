#pragma once
// The last usage result of each provider card (tool, provider id) in this process, kept for the
// tray's usage lines; never written to disk. The usage refresh writes it, the tray reads it.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "models/app_type.hpp"
#include "models/usage_result.hpp"

namespace tallowby::services::provider {

class ProviderUsageCache {
 public:
  // A newer result replaces the older one of the same card.
  void put(models::AppType app, const std::string& provider_id, models::UsageResult result);
  std::optional<models::UsageResult> get(models::AppType app, const std::string& provider_id) const;

 private:
  mutable std::shared_mutex mu_;  // guards entries_
  std::map<std::pair<models::AppType, std::string>, models::UsageResult> entries_;
};

}  // namespace tallowby::services::provider
