#include "proxy/converters/thinking_optimizer.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

TEST(ThinkingOptimizer, ModelFamilyTests) {
  struct Case {
    const char* model;
    bool supports, by_default, required, without_replay;
  } cases[] = {
      {"claude-opus-4.6", true, false, false, false},
      {"claude_sonnet_4_6", true, false, false, false},
      {" \u3000Claude-Opus-5_1 ", true, true, false, false},
      {"claude-sonnet-5-5", true, true, true, true},
      {"claude-fable-5.2", true, true, true, true},
      {"claude-fable-5-2-thinking", true, true, true, true},
      {"claude-fable-5-25", true, true, true, false},
      {"fable-5-20 fable-5-2", true, true, true, true},
      {"us.anthropic.claude-mythos-preview-v1:0", true, true, false, false},
      {"claude-sonnet-4-5", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_adaptive_thinking(c.model), c.supports) << c.model;
    EXPECT_EQ(adaptive_thinking_by_default(c.model), c.by_default) << c.model;
    EXPECT_EQ(requires_thinking(c.model), c.required) << c.model;
    EXPECT_EQ(allows_thinking_without_replay(c.model), c.without_replay) << c.model;
  }
  EXPECT_EQ(normalized_model_id(" Claude_Opus_4.6\t"), "claude-opus-4-6");
}

TEST(ThinkingOptimizer, RewritesTheBody) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  } cases[] = {
      {"haiku in any case is left alone", R"({"model":"Claude-HAIKU-4","max_tokens":100})",
       R"({"model":"Claude-HAIKU-4","max_tokens":100})"},
      {"adaptive replaces thinking and output_config",
       R"({"model":"claude-opus-4.6","thinking":{"type":"enabled","budget_tokens":5},"output_config":{"effort":"low","x":1},"anthropic_beta":"one"})",
       R"({"model":"claude-opus-4.6","thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"anthropic_beta":["context-1m-2025-08-07"]})"},
      {"budget appended after the members", R"({"model":"claude-sonnet-4","max_tokens":32000})",
       R"({"model":"claude-sonnet-4","max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":31999},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {"max_tokens 1 gives budget 0; a missing budget stays missing",
       R"({"model":"m","max_tokens":1,"thinking":{"type":"enabled"}})",
       R"({"model":"m","max_tokens":1,"thinking":{"type":"enabled"},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {"no max_tokens: 16383, a larger budget stays",
       R"({"model":"m","thinking":{"type":"enabled","budget_tokens":20000}})",
       R"({"model":"m","thinking":{"type":"enabled","budget_tokens":20000},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {"smaller budget raised, other members kept",
       R"({"model":"m","max_tokens":1e3,"thinking":{"type":"enabled","budget_tokens":10,"x":true}})",
       R"({"model":"m","max_tokens":1000.0,"thinking":{"type":"enabled","budget_tokens":16383,"x":true},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {"disabled becomes enabled in place",
       R"({"thinking":{"type":"disabled"},"model":"m","max_tokens":-5})",
       R"({"thinking":{"type":"enabled","budget_tokens":16383},"model":"m","max_tokens":-5,"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {"adaptive outside the family stays; flag not repeated",
       R"({"model":"m","thinking":{"type":"adaptive"},"anthropic_beta":["interleaved-thinking-2025-05-14"]})",
       R"({"model":"m","thinking":{"type":"adaptive"},"anthropic_beta":["interleaved-thinking-2025-05-14"]})"},
      {"no string model", R"({"model":7})", R"({"model":7})"},
  };
  for (const auto& c : cases) {
    json::Value body = J(c.body);
    optimize_thinking(body, models::OptimizerConfig{.enabled = true});
    EXPECT_EQ(json::dump_compact(body), ordered(c.expected)) << c.name;
  }
  json::Value body = J(R"({"model":"m"})");
  optimize_thinking(body, models::OptimizerConfig{.enabled = true, .thinking_optimizer = false});
  EXPECT_EQ(json::dump_compact(body), R"({"model":"m"})");
}

}  // namespace
}  // namespace tallowby::proxy::converters
