#include "models/rewrite_settings.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<OptimizerConfig>& record_desc(Tag<OptimizerConfig>) {
  using O = OptimizerConfig;
  static const auto d = record<O>("OptimizerConfig")
                            .field("enabled", &O::enabled, UseDefault{})
                            .field("thinkingOptimizer", &O::thinking_optimizer, UseDefault{})
                            .field("cacheInjection", &O::cache_injection, UseDefault{});
  return d;
}

const RecordDesc<RectifierConfig>& record_desc(Tag<RectifierConfig>) {
  using R = RectifierConfig;
  static const auto d =
      record<R>("RectifierConfig")
          .field("enabled", &R::enabled, UseDefault{})
          .field("requestThinkingSignature", &R::request_thinking_signature, UseDefault{})
          .field("requestThinkingBudget", &R::request_thinking_budget, UseDefault{})
          .field("requestMediaFallback", &R::request_media_fallback, UseDefault{})
          .field("requestMediaHeuristic", &R::request_media_heuristic, UseDefault{});
  return d;
}

const RecordDesc<PrivacyFilterConfig>& record_desc(Tag<PrivacyFilterConfig>) {
  using P = PrivacyFilterConfig;
  static const auto d = record<P>("PrivacyFilterConfig")
                            .field("enabled", &P::enabled, UseDefault{})
                            .field("filterToolResults", &P::filter_tool_results, UseDefault{});
  return d;
}

const RecordDesc<core::LogConfig>& record_desc(Tag<core::LogConfig>) {
  using L = core::LogConfig;
  static const auto d = record<L>("LogConfig")
                            .field("enabled", &L::enabled, UseDefault{})
                            .field("level", &L::level, UseDefault{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OptimizerConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::RectifierConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::PrivacyFilterConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::core::LogConfig);
