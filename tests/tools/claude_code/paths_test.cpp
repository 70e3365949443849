// Where Claude Code's settings file and .claude.json are, with and without the folder override.

#include "tools/claude_code/paths.hpp"

#include <gtest/gtest.h>

#include "../tool_home.hpp"

namespace tallowby::tools::claude_code {
namespace {

namespace fs = std::filesystem;

class ClaudePaths : public tools::testing::ToolHomeTest {};

TEST_F(ClaudePaths, SettingsFilePrefersSettingsJsonThenLegacyName) {
  const auto dir = home() / ".claude";
  // With neither file present the answer is settings.json; the legacy claude.json wins only while
  // it stands alone. Each call looks at the disk anew, so the answer changes as files appear.
  EXPECT_EQ(claude_settings_path(home()), dir / "settings.json");
  write(dir / "claude.json", "{}");
  EXPECT_EQ(claude_settings_path(home()), dir / "claude.json");
  write(dir / "settings.json", "{}");
  EXPECT_EQ(claude_settings_path(home()), dir / "settings.json");
}

TEST_F(ClaudePaths, McpFileFollowsTheOverride) {
  const std::string h = home().string();
  struct Case {
    std::string override_dir;  // "" for none
    fs::path expected;
  };
  // An override that resolves to the default folder keeps the file beside that folder, in the home
  // directory; another folder holds it inside. Trailing slashes, `.` and `..` must not matter, so
  // `/.claude/sub/..` counts as the default although `sub` is never created here.
  const Case cases[] = {
      {"", home() / ".claude.json"},
      {"~/.claude", home() / ".claude.json"},
      {h + "/.claude/", home() / ".claude.json"},
      {h + "/.claude/sub/..", home() / ".claude.json"},
      {h + "/./alt/../.claude", home() / ".claude.json"},
      {"/opt/claude", "/opt/claude/.claude.json"},
      {h + "/.Claude", home() / ".Claude" / ".claude.json"},  // case-sensitive file system
  };
  for (const auto& c : cases) {
    write_app_settings(
        c.override_dir.empty() ? "{}" : R"({"claudeConfigDir":")" + c.override_dir + R"("})");
    EXPECT_EQ(claude_mcp_config_path(home()), c.expected) << c.override_dir;
  }
  write_app_settings(R"({"claudeConfigDir":"/opt/claude"})");
  EXPECT_EQ(claude_settings_path(home()), fs::path("/opt/claude/settings.json"));
}

TEST(ClaudePathNormalisation, DotsResolvedLexically) {
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c"), fs::path("/a/c"));
  // A leading `..` has nothing before it to cancel, so it stays. The compare key loses its
  // trailing slash, except for the root, which would otherwise become empty.
  EXPECT_EQ(normalize_path_lexically("../x"), fs::path("../x"));
  EXPECT_EQ(path_compare_key("/a/b/"), "/a/b");
  EXPECT_EQ(path_compare_key("/"), "/");
}

}  // namespace
}  // namespace tallowby::tools::claude_code
