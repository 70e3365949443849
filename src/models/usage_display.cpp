/*
 * Gives the JSON member names for the log filters, the price rows and the price synchronisation
 * settings. Each descriptor is built once on first use and then shared by reference.
 */
#include "models/usage_display.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

// The members are all optionals. Nothing here checks that startDate comes before endDate.
const RecordDesc<LogFilters>& record_desc(Tag<LogFilters>) {
  static const auto d = record<LogFilters>("LogFilters")
                            .field("appType", &LogFilters::app_type)
                            .field("providerName", &LogFilters::provider_name)
                            .field("model", &LogFilters::model)
                            .field("statusCode", &LogFilters::status_code)
                            .field("startDate", &LogFilters::start_date)
                            .field("endDate", &LogFilters::end_date);
  return d;
}

// The four prices are bound as strings, so their decimal digits are not rounded through a binary
// floating-point type. It also means that text which is not a number is not rejected by the field
// types.
const RecordDesc<ModelPricingInfo>& record_desc(Tag<ModelPricingInfo>) {
  static const auto d =
      record<ModelPricingInfo>("ModelPricingInfo")
          .field("modelId", &ModelPricingInfo::model_id)
          .field("displayName", &ModelPricingInfo::display_name)
          .field("inputCostPerMillion", &ModelPricingInfo::input_cost_per_million)
          .field("outputCostPerMillion", &ModelPricingInfo::output_cost_per_million)
          .field("cacheReadCostPerMillion", &ModelPricingInfo::cache_read_cost_per_million)
          .field("cacheCreationCostPerMillion", &ModelPricingInfo::cache_creation_cost_per_million);
  return d;
}

// Both switches are true by default in the struct, so UseDefault here means on, and the two key
// lists default to empty. The last-sync members carry WriteAlways besides DefaultNone, unlike the
// optional members of LogFilters.
const RecordDesc<ModelsDevSyncConfig>& record_desc(Tag<ModelsDevSyncConfig>) {
  static const auto d =
      record<ModelsDevSyncConfig>("ModelsDevSyncConfig")
          .field("autoSyncEnabled", &ModelsDevSyncConfig::auto_sync_enabled, UseDefault{})
          .field("includeCommonModels", &ModelsDevSyncConfig::include_common_models, UseDefault{})
          .field("selectedModelKeys", &ModelsDevSyncConfig::selected_model_keys, UseDefault{})
          .field("excludedCommonModelKeys", &ModelsDevSyncConfig::excluded_common_model_keys,
                 UseDefault{})
          .field("lastSyncAt", &ModelsDevSyncConfig::last_sync_at, DefaultNone{}, WriteAlways{})
          .field("lastSyncError", &ModelsDevSyncConfig::last_sync_error, DefaultNone{},
                 WriteAlways{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::LogFilters);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ModelPricingInfo);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ModelsDevSyncConfig);
