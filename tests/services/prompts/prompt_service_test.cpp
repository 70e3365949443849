// The prompt service over real files in a temporary home: hand edits of a tool's file are pulled
// back into the enabled prompt or a backup, saving the only enabled prompt as disabled empties
// the file (Pi: removes AGENTS.md), MCode's cap and its file put back when the rows fail, the
// projection of several enabled prompts and the first-launch import.

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "database/dao/prompts.hpp"
#include "services/prompts/pi_files.hpp"
#include "services/prompts/prompt_service.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::services::prompts {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using models::Prompt;

// The update time stays unset, so a test can tell from it whether the service has changed the
// prompt. The small creation numbers serve to order prompts.
Prompt prompt(std::string id, std::string content, bool enabled, std::int64_t created) {
  Prompt p;
  p.id = std::move(id);
  p.name = p.id;
  p.content = std::move(content);
  p.enabled = enabled;
  p.created_at = created;
  return p;
}

// Prompts live in two places, the database rows and the tool's file. store() and stored() go
// straight to the rows, while read() and write() go straight to the file, so a test can set the
// two apart and then see how a service call brings them together.
class PromptService : public tools::testing::ToolHomeTest {
 protected:
  // Built anew for each call, but with the same database and the same lock every time, so a lock
  // held by the test is seen by the service.
  PromptDeps service() { return {.db = deps().db, .sync_lock = &sync_lock_}; }
  // Skips the service, so no file is written and its checks do not run. This allows states such as
  // two enabled prompts, or one that is over the size cap.
  void store(AppType app, const Prompt& p) {
    ASSERT_TRUE(database::dao::upsert_prompt(deps().db, app, p));
  }
  PromptList stored(AppType app) { return database::dao::get_prompts(deps().db, app).value(); }
  fs::path claude_md() { return home() / ".claude" / "CLAUDE.md"; }
  fs::path pi_md() { return home() / ".pi" / "agent" / "AGENTS.md"; }
  fs::path mcode_md() { return home() / ".minimax" / "AGENTS.md"; }
  // Counts the rows whose id marks them as a copy of replaced file text.
  int backups(AppType app) {
    int n = 0;
    for (const auto& [id, p] : stored(app)) {
      n += id.starts_with("backup-") ? 1 : 0;
    }
    return n;
  }

  // A test that holds this lock looks to the service like a sync in progress.
  runtime::AsyncMutex sync_lock_;
};

TEST_F(PromptService, ListPullsALiveEditIntoTheEnabledPromptOnceAndNotDuringASync) {
  store(AppType::Claude, prompt("a", "old", true, 1));
  write(claude_md(), "edited by hand");
  {
    // While the lock is held, listing must return the stored "old" and leave the edit in the file.
    // The lock is released at the end of the block, and the next listing picks the edit up.
    auto held = sync_lock_.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(prompt_service_list(service(), AppType::Claude).value().at("a").content, "old");
  }
  auto listed = prompt_service_list(service(), AppType::Claude).value();
  EXPECT_EQ(listed.at("a").content, "edited by hand");
  EXPECT_TRUE(listed.at("a").updated_at.has_value());
  // The pulled text is saved and not just returned. The second listing then equals the first,
  // update time included, so unchanged text is not pulled in again.
  EXPECT_EQ(stored(AppType::Claude).at("a"), listed.at("a"));
  EXPECT_EQ(prompt_service_list(service(), AppType::Claude).value(), listed);

  write(claude_md(), "  \n\t");  // white space only never replaces the prompt
  EXPECT_EQ(prompt_service_list(service(), AppType::Claude).value().at("a").content,
            "edited by hand");
}

TEST_F(PromptService, EnableOverAHandWrittenFileKeepsOneBackupThenNone) {
  store(AppType::Claude, prompt("a", "mine", false, 1));
  // No prompt is enabled that could take this text, so it has to go into a backup row before
  // "mine" replaces it.
  write(claude_md(), "written by hand\n");
  ASSERT_TRUE(prompt_service_enable(service(), AppType::Claude, "a"));
  EXPECT_EQ(read(claude_md()), "mine");
  EXPECT_EQ(backups(AppType::Claude), 1);
  EXPECT_TRUE(stored(AppType::Claude).at("a").enabled);

  // Now the file already holds the prompt's own text, so there is nothing to keep and the count
  // stays at 1.
  ASSERT_TRUE(prompt_service_enable(service(), AppType::Claude, "a"));
  EXPECT_EQ(backups(AppType::Claude), 1);

  auto missing = prompt_service_enable(service(), AppType::Claude, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "无效输入: 提示词 nope 不存在");
}

TEST_F(PromptService, SavingTheOnlyEnabledPromptAsDisabledEmptiesTheFile) {
  store(AppType::Claude, prompt("a", "text", false, 1));
  ASSERT_TRUE(prompt_service_enable(service(), AppType::Claude, "a"));
  // The same text with the flag off. No enabled prompt remains after the save, so the file is
  // emptied but stays in place.
  Prompt off = prompt("a", "text", false, 1);
  ASSERT_TRUE(prompt_service_upsert(service(), AppType::Claude, "a", off));
  EXPECT_TRUE(fs::exists(claude_md()));
  EXPECT_EQ(read(claude_md()), "");
}

TEST_F(PromptService, DeleteRefusesTheEnabledPromptAndIgnoresUnknownIds) {
  store(AppType::Claude, prompt("a", "text", true, 1));
  store(AppType::Claude, prompt("b", "other", false, 2));
  auto refused = prompt_service_delete(service(), AppType::Claude, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "无效输入: 无法删除已启用的提示词");
  // An unknown id counts as success and changes nothing; with "b" deleted, only the enabled "a" is
  // left.
  EXPECT_TRUE(prompt_service_delete(service(), AppType::Claude, "unknown"));
  EXPECT_TRUE(prompt_service_delete(service(), AppType::Claude, "b"));
  EXPECT_EQ(stored(AppType::Claude).size(), 1u);
}

TEST_F(PromptService, ProjectionWritesTheFirstOfTwoEnabledPromptsAndNamesBoth) {
  // Stored in reverse, so the order of insertion cannot decide. The creation time (10 before 20)
  // and the id both put "early" first.
  store(AppType::Claude, prompt("later", "second", true, 20));
  store(AppType::Claude, prompt("early", "first", true, 10));
  // The result is an error although the file has been written: it reports the ambiguous state and
  // names both ids, while the first prompt is still applied.
  auto st = project_enabled_prompt(service(), AppType::Claude);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "多个 Prompt 同时启用，已按稳定顺序投影第一个；enabled IDs: early, later");
  EXPECT_EQ(read(claude_md()), "first");

  // The run over all apps passes the same problem on, with the name of the app in front.
  auto all = project_enabled_prompts_all(service());
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().display().starts_with("部分应用 Prompt 同步失败: claude: "));
}

TEST_F(PromptService, FirstLaunchImportEnablesTheFileExceptForPi) {
  write(claude_md(), "from disk");
  write(pi_md(), "pi text");
  EXPECT_EQ(import_prompts_on_first_launch(service(), AppType::Claude).value(), 1u);
  // The second call finds the prompt that the first one made and imports nothing. Gemini gives 0
  // for another reason: it has no file here.
  EXPECT_EQ(import_prompts_on_first_launch(service(), AppType::Claude).value(), 0u);
  EXPECT_EQ(import_prompts_on_first_launch(service(), AppType::Pi).value(), 1u);
  EXPECT_EQ(import_prompts_on_first_launch(service(), AppType::Gemini).value(), 0u);
  const auto claude = stored(AppType::Claude);
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_TRUE(claude.begin()->first.starts_with("auto-imported-"));
  EXPECT_TRUE(claude.begin()->second.enabled);
  EXPECT_EQ(claude.begin()->second.content, "from disk");
  // For Pi the row stays disabled, since its enabled state is worked out from the file on each
  // listing and is not kept in the database.
  EXPECT_FALSE(stored(AppType::Pi).begin()->second.enabled);
  // Pi reports it enabled because AGENTS.md holds its text.
  EXPECT_TRUE(prompt_service_list(service(), AppType::Pi).value().begin()->second.enabled);
}

TEST_F(PromptService, ClaudeDesktopHasNoFile) {
  store(AppType::ClaudeDesktop, prompt("a", "x", true, 1));
  // Rows for this app can be listed, but enabling fails because there is no file to write.
  // Projection has nothing to do and succeeds.
  EXPECT_EQ(prompt_service_list(service(), AppType::ClaudeDesktop).value().size(), 1u);
  auto st = prompt_service_enable(service(), AppType::ClaudeDesktop, "a");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("This app does not support Prompts"), std::string::npos);
  EXPECT_TRUE(project_enabled_prompt(service(), AppType::ClaudeDesktop));
}

TEST_F(PromptService, McodeTakesAtMost32KiB) {
  // 32 KiB is 32 × 1024 = 32,768 bytes; the second prompt is one byte over. Both get into the
  // database because store() skips the service.
  store(AppType::Mcode, prompt("fits", std::string(32768, 'x'), false, 1));
  store(AppType::Mcode, prompt("over", std::string(32769, 'x'), false, 2));
  ASSERT_TRUE(prompt_service_enable(service(), AppType::Mcode, "fits"));
  EXPECT_EQ(read(mcode_md()).size(), 32768u);
  auto st = prompt_service_enable(service(), AppType::Mcode, "over");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "无效输入: MCode global instructions must not exceed 32 KiB");
  // The refused prompt must not touch the file, which still holds the one that fits.
  EXPECT_EQ(read(mcode_md()).size(), 32768u);
}

TEST_F(PromptService, McodeFileIsPutBackWhenTheRowsCannotBeSaved) {
  // Has to come before the trigger below, which would refuse this row as well.
  store(AppType::Mcode, prompt("a", "new text", false, 1));
  write(mcode_md(), "before");
  {
    // The block releases the connection before the service needs it. The trigger aborts each
    // INSERT into prompts, so reading still works and the failure comes when rows are saved.
    auto conn = deps().db.lock_conn().value();
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON prompts BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  EXPECT_FALSE(prompt_service_enable(service(), AppType::Mcode, "a"));
  EXPECT_EQ(read(mcode_md()), "before");
  // Saving a prompt as enabled is a second way to write the file, and it has to restore the old
  // text in the same manner.
  EXPECT_FALSE(prompt_service_upsert(service(), AppType::Mcode, "a",
                                     prompt("a", "enabled now", true, 1)));
  EXPECT_EQ(read(mcode_md()), "before");
}

TEST_F(PromptService, PiEnabledStateFollowsAgentsMd) {
  store(AppType::Pi, prompt("a", "alpha", false, 1));
  store(AppType::Pi, prompt("b", "beta", false, 2));
  write(pi_md(), "by hand");
  ASSERT_TRUE(prompt_service_enable(service(), AppType::Pi, "a"));
  EXPECT_EQ(read(pi_md()), "alpha");
  EXPECT_EQ(backups(AppType::Pi), 1);
  // Both rows are stored as disabled. Listing compares them with AGENTS.md, which holds "alpha",
  // and so reports only "a" as enabled.
  auto listed = prompt_service_list(service(), AppType::Pi).value();
  EXPECT_TRUE(listed.at("a").enabled);
  EXPECT_FALSE(listed.at("b").enabled);
  EXPECT_FALSE(stored(AppType::Pi).at("a").enabled);  // never stored

  // Refused because its text is live in the file, although its row says disabled.
  EXPECT_FALSE(prompt_service_delete(service(), AppType::Pi, "a"));
  // Saving an enabled prompt that is not live is a conflict; saving the live one as disabled
  // removes AGENTS.md; the other prompt leaves the file alone.
  auto conflict = prompt_service_upsert(service(), AppType::Pi, "b", prompt("b", "beta", true, 2));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::Conflict);
  // "beta" is not the text in the file, so saving "b" as disabled changes only the row.
  ASSERT_TRUE(prompt_service_upsert(service(), AppType::Pi, "b", prompt("b", "beta2", false, 2)));
  EXPECT_TRUE(fs::exists(pi_md()));
  ASSERT_TRUE(prompt_service_upsert(service(), AppType::Pi, "a", prompt("a", "alpha", false, 1)));
  EXPECT_FALSE(fs::exists(pi_md()));
  // The id in the call and the one inside the prompt have to agree, or the text could end up under
  // the wrong row.
  auto mismatch = prompt_service_upsert(service(), AppType::Pi, "a", prompt("x", "", false, 1));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "无效输入: Pi prompt id does not match the requested id");
}

TEST(DisplayPath, HomeShownAsTilde) {
  EXPECT_EQ(home_relative_display_path("/h/u/.claude/CLAUDE.md", "/h/u"), "~/.claude/CLAUDE.md");
  EXPECT_EQ(home_relative_display_path("/h/u", "/h/u"), "~");
  // "/h/user2" starts with the characters of "/h/u", but the match has to end at a path separator,
  // so the path stays as it is.
  EXPECT_EQ(home_relative_display_path("/h/user2/x", "/h/u"), "/h/user2/x");
  EXPECT_EQ(home_relative_display_path("/other/x", "/h/u"), "/other/x");
}

}  // namespace
}  // namespace tallowby::services::prompts
