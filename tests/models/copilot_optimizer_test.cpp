#include "models/copilot_optimizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tallowby::models {
namespace {

using ::testing::HasSubstr;

TEST(CopilotOptimizerConfigTest, DefaultsAndPartialInput) {
  const CopilotOptimizerConfig defaults;
  struct Case {
    const char* text;
    CopilotOptimizerConfig want;
  };
  CopilotOptimizerConfig off = defaults;
  off.enabled = false;
  CopilotOptimizerConfig model = defaults;
  model.warmup_model = "small";
  model.strip_thinking = false;
  const Case cases[] = {
      {"{}", defaults},
      {" \n{\"enabled\":false,\"unknown\":{\"a\":[1]}}", off},
      {"[false]", off},
      {R"({"warmupModel":"small","stripThinking":false})", model},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_text<CopilotOptimizerConfig>(c.text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(defaults.warmup_model, "gpt-5-mini");
}

TEST(CopilotOptimizerConfigTest, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"stripThinking":null})", "invalid type: null, expected a boolean"},
      {R"({"warmupModel":null})", "invalid type: null, expected a string"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {"true", "expected struct CopilotOptimizerConfig"},
      {"[true,true,true,true,true,true,true,\"m\",true,true]", "trailing characters"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = from_text<CopilotOptimizerConfig>(text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(error));
  }
}

TEST(CopilotOptimizerConfigTest, LoadingTheStoredRow) {
  auto none = copilot_optimizer_config_from_row(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, CopilotOptimizerConfig{});

  auto bad = copilot_optimizer_config_from_row(std::string(R"({"enabled":1})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().display(), HasSubstr("解析 Copilot 优化器配置失败: invalid type"));
}

}  // namespace
}  // namespace tallowby::models
