#pragma once
// On/off switches of the proxy's request rewriters: the optimizer, the rectifier and the
// privacy filter, and the log configuration. Each is kept as compact JSON under its own
// settings key and exchanged whole with the interface; every key has a default, so `{}` is a
// complete record.

#include "core/log_config.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct OptimizerConfig {
  bool enabled = false;
  bool thinking_optimizer = true;
  bool cache_injection = true;
  friend bool operator==(const OptimizerConfig&, const OptimizerConfig&) = default;
};
const RecordDesc<OptimizerConfig>& record_desc(Tag<OptimizerConfig>);

struct RectifierConfig {
  bool enabled = true;
  bool request_thinking_signature = true;
  bool request_thinking_budget = true;
  bool request_media_fallback = true;
  bool request_media_heuristic = true;
  friend bool operator==(const RectifierConfig&, const RectifierConfig&) = default;
};
const RecordDesc<RectifierConfig>& record_desc(Tag<RectifierConfig>);

struct PrivacyFilterConfig {
  bool enabled = false;
  bool filter_tool_results = false;
  friend bool operator==(const PrivacyFilterConfig&, const PrivacyFilterConfig&) = default;
};
const RecordDesc<PrivacyFilterConfig>& record_desc(Tag<PrivacyFilterConfig>);

// `LogConfig` itself sits in core, below the record framework; its descriptor lives here.
const RecordDesc<core::LogConfig>& record_desc(Tag<core::LogConfig>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::OptimizerConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::RectifierConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::PrivacyFilterConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::core::LogConfig);
