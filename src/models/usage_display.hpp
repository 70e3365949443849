#pragma once
// Records of the usage views: request-log filters, model price rows and the price
// synchronisation settings. (The display preferences record lives with the app settings.)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace tallowby::models {

// Conditions selecting request-log rows; an absent field sets no condition.
struct LogFilters {
  std::optional<std::string> app_type;
  std::optional<std::string> provider_name;
  std::optional<std::string> model;
  std::optional<std::uint16_t> status_code;
  std::optional<std::int64_t> start_date;  // seconds since the epoch, inclusive
  std::optional<std::int64_t> end_date;    // seconds since the epoch, inclusive

  friend bool operator==(const LogFilters&, const LogFilters&) = default;
};

// Prices in US dollars per million tokens, kept as decimal text.
struct ModelPricingInfo {
  std::string model_id;
  std::string display_name;
  std::string input_cost_per_million;
  std::string output_cost_per_million;
  std::string cache_read_cost_per_million;
  std::string cache_creation_cost_per_million;

  friend bool operator==(const ModelPricingInfo&, const ModelPricingInfo&) = default;
};

struct ModelsDevSyncConfig {
  bool auto_sync_enabled = true;
  bool include_common_models = true;
  std::vector<std::string> selected_model_keys;
  std::vector<std::string> excluded_common_model_keys;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_sync_error;

  friend bool operator==(const ModelsDevSyncConfig&, const ModelsDevSyncConfig&) = default;
};

const RecordDesc<LogFilters>& record_desc(Tag<LogFilters>);
const RecordDesc<ModelPricingInfo>& record_desc(Tag<ModelPricingInfo>);
const RecordDesc<ModelsDevSyncConfig>& record_desc(Tag<ModelsDevSyncConfig>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::LogFilters);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ModelPricingInfo);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ModelsDevSyncConfig);
