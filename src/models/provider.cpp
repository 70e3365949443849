#include "models/provider.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

TALLOWBY_VALUE_MEMBERS_DEFAULT(Provider);

std::optional<std::string> trimmed_bound_account_id(const Provider& provider,
                                                    std::string_view auth_provider_id) {
  return trimmed_bound_account_id(provider.meta, auth_provider_id);
}

const RecordDesc<Provider>& record_desc(Tag<Provider>) {
  static const auto d = record<Provider>("Provider")
                            .field("id", &Provider::id)
                            .field("name", &Provider::name)
                            .field("settingsConfig", &Provider::settings_config)
                            .field("websiteUrl", &Provider::website_url)
                            .field("category", &Provider::category)
                            .field("createdAt", &Provider::created_at)
                            .field("sortIndex", &Provider::sort_index)
                            .field("notes", &Provider::notes)
                            .field("meta", &Provider::meta)
                            .field("icon", &Provider::icon)
                            .field("iconColor", &Provider::icon_color)
                            .field("inFailoverQueue", &Provider::in_failover_queue, UseDefault{});
  return d;
}

const RecordDesc<ProviderManager>& record_desc(Tag<ProviderManager>) {
  static const auto d = record<ProviderManager>("ProviderManager")
                            .field("providers", &ProviderManager::providers)
                            .field("current", &ProviderManager::current);
  return d;
}

const RecordDesc<ProviderSortUpdate>& record_desc(Tag<ProviderSortUpdate>) {
  static const auto d = record<ProviderSortUpdate>("ProviderSortUpdate")
                            .field("id", &ProviderSortUpdate::id)
                            .field("sortIndex", &ProviderSortUpdate::sort_index);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Provider);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ProviderManager);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ProviderSortUpdate);
