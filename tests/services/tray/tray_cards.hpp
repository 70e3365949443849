#pragma once
// A provider card for the tray's tables, from the few fields a case sets, and a quota to cache.

#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "models/provider.hpp"
#include "models/provider_meta.hpp"
#include "models/quota_records.hpp"

namespace tallowby::services::tray {

struct Card {
  std::string id = "p";
  std::optional<std::string> category{};
  json::Value settings = json::Value::object();
  std::optional<std::string> api_format{};
  std::optional<std::string> provider_type{};
  std::optional<bool> full_url{};
  std::optional<bool> script_enabled{};  // a usage script exists when set
  std::optional<std::pair<std::string, std::string>> binding{};  // auth provider, account
  std::optional<models::ClaudeDesktopMode> desktop_mode{};
  std::optional<std::string> notes{};
};

inline models::Provider card(const Card& c) {
  models::Provider p;
  p.id = c.id;
  p.name = "P";
  p.category = c.category;
  p.notes = c.notes;
  p.settings_config = c.settings;
  const bool meta = c.api_format || c.provider_type || c.full_url || c.script_enabled ||
                    c.binding || c.desktop_mode;
  if (meta) {
    models::ProviderMeta m;
    m.api_format = c.api_format;
    m.provider_type = c.provider_type;
    m.is_full_url = c.full_url;
    m.claude_desktop_mode = c.desktop_mode;
    if (c.script_enabled) {
      m.usage_script.emplace();
      m.usage_script->enabled = *c.script_enabled;
    }
    if (c.binding) {
      m.auth_binding = models::AuthBinding{models::AuthBindingSource::ManagedAccount,
                                           c.binding->first, c.binding->second};
    }
    p.meta = m;
  }
  return p;
}

// A successful subscription quota with one weekly tier `used` percent used.
inline models::SubscriptionQuota weekly_quota(double used) {
  models::SubscriptionQuota quota;
  quota.success = true;
  quota.tiers.resize(1);
  quota.tiers[0].name = "seven_day";
  quota.tiers[0].utilization = used;
  return quota;
}

}  // namespace tallowby::services::tray
