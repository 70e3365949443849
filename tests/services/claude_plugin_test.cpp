// Claude Code's onboarding flag and plugin placeholder: only the one key changes, a change Claude
// Code makes to `.claude.json` between the program's read and its rename survives, and a file
// that cannot be read is never taken for a missing one.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "services/claude_plugin.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::services::claude_plugin {
namespace {

namespace fs = std::filesystem;

class ClaudePlugin : public tools::testing::ToolHomeTest {
 protected:
  ClaudePluginDeps service() { return {.db = deps().db, .app_dir = deps().app_dir}; }
  fs::path state_file() { return home() / ".claude.json"; }
  fs::path config() { return home() / ".claude" / "config.json"; }
  json::Value parsed(const fs::path& p) { return json::parse(read(p)).value(); }
};

TEST_F(ClaudePlugin, OnboardingFlagSetAndClearedAloneAmongOtherKeys) {
  EXPECT_FALSE(clear_claude_onboarding_completed(service()).value());
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(set_claude_onboarding_completed(service()).value());
  EXPECT_EQ(parsed(state_file()), json::parse(R"({"hasCompletedOnboarding":true})").value());

  write(state_file(), "{\n  \"numStartups\": 7,\n  \"hasCompletedOnboarding\": \"true\"\n}");
  EXPECT_TRUE(set_claude_onboarding_completed(service()).value());
  EXPECT_EQ(parsed(state_file()),
            json::parse(R"({"numStartups":7,"hasCompletedOnboarding":true})").value());
  EXPECT_FALSE(set_claude_onboarding_completed(service()).value());

  write(state_file(), R"({"numStartups":7,"hasCompletedOnboarding":false})");
  EXPECT_TRUE(clear_claude_onboarding_completed(service()).value());
  EXPECT_EQ(parsed(state_file()), json::parse(R"({"numStartups":7})").value());
  EXPECT_FALSE(clear_claude_onboarding_completed(service()).value());

  write(state_file(), "[1]");
  auto refused = set_claude_onboarding_completed(service());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "配置错误: ~/.claude.json 根必须是对象");
  EXPECT_EQ(read(state_file()), "[1]");
}

TEST_F(ClaudePlugin, OnboardingFlagChangesOnlyItsOwnBytes) {
  // Claude Code writes the file compact or indented; either way the rest stays byte for byte.
  const struct {
    std::string before;
    std::string after_set;
  } cases[] = {
      {R"({"numStartups":7,"projects":{"/p":{"allowedTools":[]}}})",
       R"({"numStartups":7,"projects":{"/p":{"allowedTools":[]}},"hasCompletedOnboarding":true})"},
      {"{\n    \"numStartups\": 7,\n    \"tips\": [1, 2],\n    \"hasCompletedOnboarding\": "
       "false\n}\n",
       "{\n    \"numStartups\": 7,\n    \"tips\": [1, 2],\n    \"hasCompletedOnboarding\": "
       "true\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write(state_file(), c.before);
    ASSERT_TRUE(set_claude_onboarding_completed(service()).value());
    EXPECT_EQ(read(state_file()), c.after_set);
  }
  write(state_file(),
        "{\n    \"a\": 1,\n    \"hasCompletedOnboarding\": true,\n    \"b\": [1, 2]\n}");
  ASSERT_TRUE(clear_claude_onboarding_completed(service()).value());
  EXPECT_EQ(read(state_file()), "{\n    \"a\": 1,\n    \"b\": [1, 2]\n}");
}

TEST_F(ClaudePlugin, PlaceholderKeyEditKeepsTheRestOfTheUsersConfig) {
  write(config(), "{\n    \"theme\": \"dark\",\n    \"primaryApiKey\": \"real\"\n}\n");
  ASSERT_TRUE(set_claude_primary_api_key_any().value());
  EXPECT_EQ(read(config()), "{\n    \"theme\": \"dark\",\n    \"primaryApiKey\": \"any\"\n}\n");
  ASSERT_TRUE(remove_claude_primary_api_key().value());
  EXPECT_EQ(read(config()), "{\n    \"theme\": \"dark\"\n}\n");
}

TEST_F(ClaudePlugin, UnreadableStateFileIsAnErrorNotAMissingFile) {
  fs::create_directories(state_file());  // a folder where the file should be
  auto r = set_claude_onboarding_completed(service());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            state_file().string() + " is not a regular file (directory); nothing was changed");
  EXPECT_TRUE(fs::is_directory(state_file()));
}

TEST_F(ClaudePlugin, PrimaryApiKeyPlaceholder) {
  EXPECT_FALSE(remove_claude_primary_api_key().value());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(set_claude_primary_api_key_any().value());
  EXPECT_EQ(read(config()), "{\n  \"primaryApiKey\": \"any\"\n}\n");
  EXPECT_FALSE(set_claude_primary_api_key_any().value());

  write(config(), R"({"keep":1,"primaryApiKey":"sk-other"})");
  EXPECT_TRUE(set_claude_primary_api_key_any().value());
  EXPECT_EQ(parsed(config()), json::parse(R"({"keep":1,"primaryApiKey":"any"})").value());
  EXPECT_TRUE(remove_claude_primary_api_key().value());
  EXPECT_EQ(parsed(config()), json::parse(R"({"keep":1})").value());

  write(config(), "  ");
  EXPECT_FALSE(remove_claude_primary_api_key().value());
  EXPECT_EQ(read(config()), "  ");

  write(config(), "[]");
  auto refused = set_claude_primary_api_key_any();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("is not a JSON object; please fix the file first"),
            std::string::npos);
  EXPECT_EQ(read(config()), "[]");
}

}  // namespace
}  // namespace tallowby::services::claude_plugin
