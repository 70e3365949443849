#include "commands/steps.hpp"

#include <gtest/gtest.h>

namespace tallowby::commands {
namespace {

using models::AppType;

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
