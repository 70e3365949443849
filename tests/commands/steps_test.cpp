#include "commands/steps.hpp"

#include <gtest/gtest.h>

namespace tallowby::commands {
namespace {

using models::AppType;

TEST(McpTargetApps, ListedToolsOnceOrEveryCapableTool) {
  EXPECT_EQ(*mcp_target_apps(std::vector<std::string>{"codex", "Codex", "claude"}),
            (std::vector<AppType>{AppType::Codex, AppType::Claude}));
  const auto all = *mcp_target_apps(std::nullopt);
  EXPECT_EQ(all, *mcp_target_apps(std::vector<std::string>{}));
  EXPECT_EQ(all.front(), AppType::Claude);
  EXPECT_EQ(std::count(all.begin(), all.end(), AppType::ClaudeDesktop), 0);
  const auto refused = mcp_target_apps(std::vector<std::string>{"openclaw"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "openclaw 不支持由 Tallowby 管理 MCP");
  EXPECT_FALSE(mcp_target_apps(std::vector<std::string>{"nope"}));
}

TEST(PluginFailureLines, WarningsAndBlanksDropAndMarkersAreStripped) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  } cases[] = {
      {"WARNING: old cache\n\n\u2718 Error: plugin not found\n", {"plugin not found"}},
      {"  Error:Error: twice  \r\nplain", {"twice", "plain"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_failure_lines(c.output), c.lines) << c.output;
  }
}

TEST(EnvKeysMissingFrom, KeepsTheNamesTheEnvLacks) {
  const std::vector<std::string> names = {"A", "B", "C"};
  EXPECT_EQ(env_keys_missing_from(names, json::Value::parse(R"({"env":{"B":""}})")),
            (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(env_keys_missing_from(names, json::Value::parse(R"({"env":"x"})")), names);
}

}  // namespace
}  // namespace tallowby::commands
