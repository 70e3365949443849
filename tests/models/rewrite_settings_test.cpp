#include "models/rewrite_settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

TEST(RewriteSettings, DefaultsApplyOnlyToAbsentKeys) {
  EXPECT_EQ(to_compact(*from_text<OptimizerConfig>("{}")),
            R"({"enabled":false,"thinkingOptimizer":true,"cacheInjection":true})");
  EXPECT_EQ(*from_text<RectifierConfig>("{}"), RectifierConfig{});
  EXPECT_EQ(to_compact(*from_text<PrivacyFilterConfig>("{}")),
            R"({"enabled":false,"filterToolResults":false})");

  auto rect = from_text<RectifierConfig>(R"({"enabled":true})");
  ASSERT_TRUE(rect);
  EXPECT_TRUE(rect->request_media_heuristic && rect->request_thinking_budget);
  auto opt = from_text<OptimizerConfig>(R"({"enabled":true,"unknown":[1,2]})");
  ASSERT_TRUE(opt);
  EXPECT_EQ(to_compact(*opt), R"({"enabled":true,"thinkingOptimizer":true,"cacheInjection":true})");

  auto null = from_text<OptimizerConfig>(R"({"enabled":null})");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "invalid type: null, expected a boolean");
}

TEST(RewriteSettings, ArrayFormFillsInOrderAndNeverFailsShort) {
  auto r = from_text<RectifierConfig>("[true]");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, RectifierConfig{});
  auto p = from_value<PrivacyFilterConfig>(*json::parse("[false,false]"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->enabled || p->filter_tool_results);
  auto empty = from_text<OptimizerConfig>("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, OptimizerConfig{});

  EXPECT_EQ(from_value<OptimizerConfig>(*json::parse("[true,true,true,true]")).error().message,
            "invalid length 4, expected fewer elements in array");
  EXPECT_FALSE(from_text<OptimizerConfig>("[true,true,true,true]"));
  EXPECT_EQ(from_text<PrivacyFilterConfig>("[1]").error().message,
            "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace tallowby::models
