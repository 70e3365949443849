// Whether Claude Code's sign-in may be switched here, and which account it uses now.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "services/provider/claude_official.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::services::provider {
namespace {

// Fixture that adds nothing to ToolHomeTest; it gives the tests a temporary home, written through
// write_app_settings and write.
class ClaudeLoginSwitchTest : public tools::testing::ToolHomeTest {};

// The blocker and the live account are worked out separately: an override directory makes active
// false and sets blocked, yet uuid-2 is still reported. A missing account and text that is not
// JSON both give a null live, not an error.
TEST_F(ClaudeLoginSwitchTest, TheAnswerNamesTheBlockerAndTheLiveAccount) {
  struct Case {
    std::string settings;
    std::optional<std::string> claude_json;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", std::nullopt, R"({"active":true,"blocked":null,"live":null})"},
      {"{}", R"({"oauthAccount":{"accountUuid":"uuid-1"}})",
       R"({"active":true,"blocked":null,"live":"uuid-1"})"},
      {"{}", R"({"oauthAccount":{}})", R"({"active":true,"blocked":null,"live":null})"},
      {"{}", "not json", R"({"active":true,"blocked":null,"live":null})"},
      {R"({"claudeConfigDir":"/opt/claude"})", R"({"oauthAccount":{"accountUuid":"uuid-2"}})",
       R"({"active":false,"blocked":"overrideDir","live":"uuid-2"})"},
  };
  for (const auto& c : cases) {
    write_app_settings(c.settings);
    // The cases share one home, so a case without the file must not read an earlier case's
    // account.
    std::filesystem::remove(home() / ".claude.json");
    if (c.claude_json) {
      write(home() / ".claude.json", *c.claude_json);
    }
    EXPECT_EQ(json::dump_compact(claude_login_switch_status(home())), c.expected) << c.settings;
  }
}

}  // namespace
}  // namespace tallowby::services::provider
