#include "models/copilot_optimizer.hpp"

#include <fmt/format.h>

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<CopilotOptimizerConfig>& record_desc(Tag<CopilotOptimizerConfig>) {
  using C = CopilotOptimizerConfig;
  // Every member keeps its initialiser when the key is absent (or the array is short).
  static const auto d =
      record<C>("CopilotOptimizerConfig")
          .field("enabled", &C::enabled, UseDefault{})
          .field("requestClassification", &C::request_classification, UseDefault{})
          .field("toolResultMerging", &C::tool_result_merging, UseDefault{})
          .field("compactDetection", &C::compact_detection, UseDefault{})
          .field("deterministicRequestId", &C::deterministic_request_id, UseDefault{})
          .field("subagentDetection", &C::subagent_detection, UseDefault{})
          .field("warmupDowngrade", &C::warmup_downgrade, UseDefault{})
          .field("warmupModel", &C::warmup_model, UseDefault{})
          .field("stripThinking", &C::strip_thinking, UseDefault{});
  return d;
}

Result<CopilotOptimizerConfig> copilot_optimizer_config_from_row(
    const std::optional<std::string>& stored) {
  if (!stored) {
    return CopilotOptimizerConfig{};
  }
  auto r = from_text<CopilotOptimizerConfig>(*stored);
  if (!r) {
    return std::unexpected(
        AppError::message(fmt::format("解析 Copilot 优化器配置失败: {}", r.error().display())));
  }
  return std::move(*r);
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CopilotOptimizerConfig);
