#pragma once
// Settings of the Copilot request optimizer, stored as JSON text under the settings key
// "copilot_optimizer_config" and loaded for request handling.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct CopilotOptimizerConfig {
  bool enabled = true;
  bool request_classification = true;
  bool tool_result_merging = true;
  bool compact_detection = true;
  bool deterministic_request_id = true;
  bool subagent_detection = true;
  bool warmup_downgrade = true;
  std::string warmup_model = "gpt-5-mini";
  bool strip_thinking = true;
  friend bool operator==(const CopilotOptimizerConfig&, const CopilotOptimizerConfig&) = default;
};
const RecordDesc<CopilotOptimizerConfig>& record_desc(Tag<CopilotOptimizerConfig>);

// The stored value (none when no row exists) as a record: no row gives the defaults, and
// text that does not read fails with "解析 Copilot 优化器配置失败: {}".
Result<CopilotOptimizerConfig> copilot_optimizer_config_from_row(
    const std::optional<std::string>& stored);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::CopilotOptimizerConfig);
