/*
 * Checks which instructions file belongs to each tool, how a folder override or the signed-in
 * WorkBuddy account moves it, and when prompt content is too large. The path tests change settings
 * or account files in the fixture's home folder and then ask again, so a lookup has to follow the
 * files as they are now. The size and fallback checks are plain calls without a fixture.
 */
#include "tools/prompt_files.hpp"

#include <optional>
#include <string>

#include "tools/tool_home.hpp"

namespace tallowby::tools {
namespace {

using models::AppType;
namespace fs = std::filesystem;

class PromptFilesTest : public testing::ToolHomeTest {};

TEST_F(PromptFilesTest, EveryToolNamesItsInstructionsFile) {
  // Written by hand, so an AppType added later goes unchecked here until it gets a row.
  const struct {
    AppType app;
    const char* file;
  } cases[] = {
      {AppType::Claude, "CLAUDE.md"},    {AppType::Codex, "AGENTS.md"},
      {AppType::Gemini, "GEMINI.md"},    {AppType::GrokBuild, "AGENTS.md"},
      {AppType::OpenCode, "AGENTS.md"},  {AppType::OpenClaw, "AGENTS.md"},
      {AppType::Hermes, "SOUL.md"},      {AppType::Pi, "AGENTS.md"},
      {AppType::Mcode, "AGENTS.md"},     {AppType::Kimi, "AGENTS.md"},
      {AppType::Dsh, "AGENTS.md"},       {AppType::Agy, "AGENTS.md"},
      {AppType::Omp, "AGENTS.md"},       {AppType::Copilot, "copilot-instructions.md"},
      {AppType::WorkBuddy, "MEMORY.md"}, {AppType::Codebuddy, "CODEBUDDY.md"},
      {AppType::ZCode, "AGENTS.md"},     {AppType::Qoder, "AGENTS.md"},
  };
  for (const auto& c : cases) {
    auto path = prompt_file_path(c.app);
    ASSERT_TRUE(path) << models::app_type_id(c.app) << ": " << path.error().display();
    // Just the file name is compared; the two full paths after the loop pin the default folders.
    EXPECT_EQ(path->filename(), c.file) << models::app_type_id(c.app);
  }
  EXPECT_EQ(prompt_file_path(AppType::Claude).value(), home() / ".claude" / "CLAUDE.md");
  EXPECT_EQ(prompt_file_path(AppType::Codex).value(), home() / ".codex" / "AGENTS.md");

  // An app without prompt support is an error, matched by its key so that the wording may change.
  auto desktop = prompt_file_path(AppType::ClaudeDesktop);
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().key, "app.prompts_unsupported");
}

TEST_F(PromptFilesTest, FolderOverridesMoveTheFile) {
  // "~" must expand to the test's home folder, and the override replaces the folder while
  // AGENTS.md stays.
  write_app_settings(R"({"codexConfigDir": "~/elsewhere/codex"})");
  EXPECT_EQ(prompt_file_path(AppType::Codex).value(), home() / "elsewhere" / "codex" / "AGENTS.md");
}

TEST_F(PromptFilesTest, WorkBuddyUsesTheSignedInAccountsFolder) {
  const fs::path base = home() / ".workbuddy";
  const fs::path desktop = workbuddy_desktop_data_dir();
  const fs::path info = desktop / "workbuddy-desktop.info";
  struct Case {
    std::optional<std::string> info;
    fs::path expected;
  };
  // The uid is trimmed, so " u1 " with "e9" gives user-u1-e9, and a numeric 123 is taken as text.
  // A missing or unsafe enterpriseId falls back to "personal", but a blank uid, ".." or one with a
  // slash or backslash gives the base folder, as does a file that cannot be understood.
  const Case cases[] = {
      {std::nullopt, base},
      {R"({"account":{"uid":" u1 ","enterpriseId":"e9"}})", base / "user-u1-e9"},
      {R"({"account":{"uid":123}})", base / "user-123-personal"},
      {R"({"account":{"uid":"u1","enterpriseId":"../x"}})", base / "user-u1-personal"},
      {R"({"account":{"uid":"a/b"}})", base},
      {R"({"account":{"uid":"a\\b"}})", base},
      {R"({"account":{"uid":".."}})", base},
      {R"({"account":{"uid":"  "}})", base},
      {R"({"account":"u1"})", base},
      {"not json", base},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears the previous row's file; the error code is ignored because having none is fine.
    fs::remove(info, ec);
    if (c.info) {
      tallowby::testing::write_text(info, *c.info);
    }
    EXPECT_EQ(workbuddy_prompt_dir(base, desktop), c.expected) << c.info.value_or("(none)");
  }
  // From here the public lookup is used, which has to find both folders by itself.
  tallowby::testing::write_text(info, R"({"account":{"uid":"u1"}})");
  EXPECT_EQ(prompt_file_path(AppType::WorkBuddy).value(), base / "user-u1-personal" / "MEMORY.md");
  // Signed out: the marker beside the info file sends the prompt back to the base folder.
  tallowby::testing::write_text(desktop / "workbuddy-desktop.info.logged-out", "");
  EXPECT_EQ(prompt_file_path(AppType::WorkBuddy).value(), base / "MEMORY.md");
}

TEST(PromptContent, OnlyMcodeHasASizeLimit) {
  // 32 KiB is 32,768 bytes: exactly that passes and one byte more is refused.
  const std::string at_limit(32768, 'x');
  const std::string over = at_limit + "x";
  EXPECT_TRUE(validate_prompt_content(AppType::Mcode, at_limit));
  auto refused = validate_prompt_content(AppType::Mcode, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "MCode global instructions must not exceed 32 KiB");
  // Bytes, not characters: 10,923 three-byte characters are 32,769 bytes.
  std::string wide;
  for (int i = 0; i < 10923; ++i) {
    wide += "\xE4\xB8\xAD";
  }
  EXPECT_FALSE(validate_prompt_content(AppType::Mcode, wide));
  EXPECT_TRUE(validate_prompt_content(AppType::Codex, over));
}

TEST(PromptFolders, ParentOrHomeFallback) {
  EXPECT_EQ(parent_or_home_dir("/a/b/settings.json", ".claude"), "/a/b");
  // A bare file name has no parent, so the fallback folder is used. Its location depends on the
  // real environment here, hence the check of the last component alone.
  EXPECT_EQ(parent_or_home_dir("settings.json", ".claude").filename(), ".claude");
}

}  // namespace
}  // namespace tallowby::tools
