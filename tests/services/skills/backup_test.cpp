// Skill backups: ids that must name one backup folder (and never the backup root), retention of
// the newest 20 by modification time, restore and its refusals, and uninstall's order (checks and
// backup before the first removal).

#include "services/skills/backup.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "services/skills/steps.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"
#include "skills_fixture.hpp"

namespace tallowby::services::skills::testing {
namespace {

class Backups : public SkillsTest {
 protected:
  // Backs up a skill described by hand, so no database row is needed. The result has two layers, a
  // failure and an empty optional, and both are checked. ASSERT cannot be used in a function that
  // returns a value, so a failed check yields an empty path.
  fs::path backup_of(const std::string& dir) {
    models::InstalledSkill s;
    s.id = "local:" + dir;
    s.name = dir;
    s.directory = dir;
    auto made = create_skill_backup(s, {});
    EXPECT_TRUE(made && *made);
    return made && *made ? **made : fs::path();
  }
};

TEST_F(Backups, IdsThatAreNotOneBackupFolderAreRefusedAndDeleteNothing) {
  make_store_skill("demo");
  const fs::path kept = backup_of("demo");
  // As paths, "." would name the backup root and ".." its parent, and either separator would leave
  // it. Two dots inside a name are refused as well, as are ids that are empty or blank, or a dot
  // padded with spaces. The error repeats the id untrimmed.
  for (std::string_view id : {".", "..", "a/b", "a\\b", "x..y", "", "   ", " . "}) {
    SCOPED_TRACE(fmt::format("{:?}", id));
    auto removed = remove_skill_backup(id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), fmt::format("Invalid backup id: {}", id));
    auto restored = restore_skill_from_backup(env(), id, AppType::Claude);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), fmt::format("Invalid backup id: {}", id));
  }
  EXPECT_TRUE(fs::exists(kept / "meta.json"));
  // A well-formed id without a folder passes the id check and fails later, with a different error.
  auto missing = remove_skill_backup("20200101_000000_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("failed to access "));
}

TEST_F(Backups, TheNewestTwentyStayByModificationTime) {
  make_store_skill("demo");
  const fs::path root = *skill_backups_dir();
  std::vector<fs::path> made;
  for (int i = 0; i < 20; ++i) {
    // Exactly twenty are made, so nothing is pruned yet. Their ages are set by hand: the first is
    // 100 hours old, the last 81.
    made.push_back(backup_of("demo"));
    // Oldest first by modification time, whatever the names say.
    fs::last_write_time(made.back(),
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  write_text(root / "loose.txt", "not a backup");
  // The twenty-first backup triggers the pruning. made[0], the oldest, goes and made[1] stays. The
  // loose file is neither removed nor counted, so the list holds 20.
  backup_of("demo");
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_TRUE(fs::exists(made[1]));
  EXPECT_TRUE(fs::exists(root / "loose.txt"));
  auto listed = list_skill_backups();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 20u);
}

TEST_F(Backups, RestoreRefusesWhatWouldClashAndUndoesAFailedSync) {
  make_store_skill("demo");
  // The id is the backup's folder name. The same one serves the restores below, so restoring does
  // not use the backup up.
  const std::string id = backup_of("demo").filename().string();
  // Frees the target: restore refuses to write over an existing store folder.
  fs::remove_all(store() / "demo");

  auto restored = restore_skill_from_backup(env(), id, AppType::Codex);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_TRUE(restored->apps.codex);
  EXPECT_TRUE(is_dir_link(tool_dir(AppType::Codex) / "demo"));

  // Row and folder both exist now, and the message is the one about the installed skill, so the
  // row is checked first.
  auto again = restore_skill_from_backup(env(), id, AppType::Codex);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "Skill already exists, please uninstall the current one first: demo");

  // Only the row goes. The folder left behind is what the next restore must refuse.
  ASSERT_TRUE(database::dao::delete_skill_row(*db_, "local:demo"));
  auto present = restore_skill_from_backup(env(), id, AppType::Codex);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().display(),
            fmt::format("Restore target already exists: {}", (store() / "demo").string()));

  // A sync that fails leaves neither a row nor a store folder.
  fs::remove_all(store() / "demo");
  // A real folder in Kimi's place, not a link made by the sync, makes the sync step fail after the
  // restore has begun.
  write_text(tool_dir(AppType::Kimi) / "demo" / "SKILL.md", "someone else's");
  auto refused = restore_skill_from_backup(env(), id, AppType::Kimi);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(row("local:demo"));
  EXPECT_FALSE(fs::exists(store() / "demo"));

  // Claude Desktop has no flag: the skill comes back enabled nowhere.
  auto desktop = restore_skill_from_backup(env(), id, AppType::ClaudeDesktop);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->apps, models::SkillApps{});
}

TEST_F(Backups, UninstallBacksUpFirstAndCancelsOnAForeignGuardedEntry) {
  make_store_skill("demo");
  // The row says enabled for Claude and Kimi, but only Claude is synced. Kimi's folder below is
  // therefore one the uninstall cannot recognise as its own.
  save_row("demo", {AppType::Claude, AppType::Kimi});
  ASSERT_TRUE(sync_skill_to_app(env(), "demo", AppType::Claude));
  write_text(tool_dir(AppType::Kimi) / "demo" / "SKILL.md", "kimi's own");

  auto cancelled = uninstall_skill(env(), "local:demo");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "kimi Skill could not be verified; uninstall cancelled");
  // The refusal comes before anything is changed: the row is still there and no backup was made.
  EXPECT_TRUE(row("local:demo"));
  EXPECT_TRUE(list_skill_backups()->empty());

  fs::remove_all(tool_dir(AppType::Kimi) / "demo");
  // The skill was not enabled for Pi. A foreign folder there does not stop the uninstall; it is
  // left as it is, and its path is reported with the cleanup marked incomplete.
  write_text(tool_dir(AppType::Pi) / "demo" / "SKILL.md", "pi's own");
  auto done = uninstall_skill(env(), "local:demo");
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(done->backup_path);
  EXPECT_TRUE(fs::exists(fs::path(*done->backup_path) / "meta.json"));
  EXPECT_TRUE(fs::exists(fs::path(*done->backup_path) / "skill" / "SKILL.md"));
  EXPECT_EQ(done->preserved_pi_path, (tool_dir(AppType::Pi) / "demo").string());
  EXPECT_TRUE(done->pi_cleanup_incomplete);
  EXPECT_FALSE(exists_or_link(tool_dir(AppType::Claude) / "demo"));
  EXPECT_FALSE(fs::exists(store() / "demo"));
  EXPECT_EQ(tallowby::testing::read_file(tool_dir(AppType::Pi) / "demo" / "SKILL.md"), "pi's own");
  EXPECT_FALSE(row("local:demo"));
}

TEST_F(Backups, UninstallOfARowWithAnUnsafeDirectoryOnlyDeletesTheRow) {
  make_store_skill("demo");
  models::InstalledSkill s = save_row("demo", {});
  // The id stays "local:demo" while the directory now points out of the store. Resolving it could
  // reach other folders, so the uninstall makes no backup and leaves the folders alone, as the
  // checks below expect.
  s.directory = "../demo";
  ASSERT_TRUE(database::dao::save_skill(*db_, s));
  auto done = uninstall_skill(env(), "local:demo");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->pi_cleanup_incomplete);
  EXPECT_FALSE(done->backup_path);
  EXPECT_TRUE(fs::exists(store() / "demo" / "SKILL.md"));
  EXPECT_FALSE(row("local:demo"));
}

TEST(BackupNames, NamePartKeepsSafeCharactersOnly) {
  // The space becomes a hyphen and nothing is left at the end for the exclamation mark. A name
  // without a usable character falls back to "skill".
  EXPECT_EQ(backup_folder_name_part("my skill!"), "my-skill");
  EXPECT_EQ(backup_folder_name_part("技能"), "skill");
  EXPECT_EQ(backup_folder_name_part("a.b_c-d"), "a.b_c-d");
}

}  // namespace
}  // namespace tallowby::services::skills::testing

namespace tallowby::services::skills::testing {
namespace {

using InstallSteps = SkillsTest;

TEST_F(InstallSteps, SameDirectoryFromAnotherRepositoryConflictsAndTheSameOneIsEnabled) {
  make_store_skill("pdf");
  models::InstalledSkill row = save_row("pdf", {AppType::Claude});
  // Written after save_row and saved again, so that the row belongs to acme/skills.
  row.repo_owner = "acme";
  row.repo_name = "skills";
  ASSERT_TRUE(database::dao::save_skill(*db_, row));
  models::DiscoverableSkill other;
  other.repo_owner = "else";
  other.repo_name = "skills";
  // "PDF" finds the row "pdf", so directories are compared without case. The owner differs, which
  // makes it a conflict; the error is JSON text that gives the directory as it was asked for.
  auto conflict = find_same_directory_skill(env(), other, "PDF", AppType::Codex);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(
      conflict.error().display(),
      R"({"code":"SKILL_DIRECTORY_CONFLICT","context":{"directory":"PDF",)"
      R"("existing_repo":"acme/skills","new_repo":"else/skills"},"suggestion":"uninstallFirst"})");
  models::DiscoverableSkill same;
  same.repo_owner = "acme";
  same.repo_name = "skills";
  // The same owner and name are no conflict: the existing skill is switched on for Codex and
  // linked there instead of being installed again.
  auto enabled = find_same_directory_skill(env(), same, "pdf", AppType::Codex);
  ASSERT_TRUE(enabled && *enabled);
  // Written with this-> because the local variable row hides the fixture's method.
  EXPECT_TRUE(this->row("local:pdf")->apps.codex);
  EXPECT_TRUE(is_dir_link(tool_dir(AppType::Codex) / "pdf"));
  // No skill uses this directory, so the call succeeds with an empty result and an install could
  // go on.
  EXPECT_EQ(*find_same_directory_skill(env(), same, "free", AppType::Codex), std::nullopt);
}

TEST(InstallPaths, SkillMdPathsAndReadmePaths) {
  // The path is relative to the repository: the root itself gives plain "SKILL.md", and a folder
  // outside gives nothing.
  EXPECT_EQ(skill_md_repo_path("/x/repo/skills/pdf", "/x/repo"), "skills/pdf/SKILL.md");
  EXPECT_EQ(skill_md_repo_path("/x/repo", "/x/repo"), "SKILL.md");
  EXPECT_EQ(skill_md_repo_path("/y", "/x/repo"), std::nullopt);
  EXPECT_EQ(
      readme_path_for_skill(std::nullopt, "https://github.com/o/r/blob/main/tools/pdf/", "pdf"),
      "tools/pdf/SKILL.md");
  // Without a stored path or a URL, the directory is used, and its closing slash does not lead to
  // a double one.
  EXPECT_EQ(readme_path_for_skill(std::nullopt, std::nullopt, "pdf/"), "pdf/SKILL.md");
}

TEST_F(Backups, RestoreMovesTheUsersOwnFolderAsideAndNamesIt) {
  make_store_skill("demo");
  const fs::path kept = backup_of("demo");
  fs::remove_all(store() / "demo");
  // A real folder with the user's file stands where the link should go. For Codex this does not
  // make the restore fail, unlike Kimi's folder in the earlier test.
  const fs::path own = tool_dir(AppType::Codex) / "demo";
  write_text(own / "mine.txt", "mine");
  std::vector<models::SkillMovedAside> moved;
  auto restored =
      restore_skill_from_backup(env(), kept.filename().string(), AppType::Codex, &moved);
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].app, "codex");
  EXPECT_EQ(moved[0].path, own.string());
  // The folder is saved as a new backup of its own, separate from the one being restored, with its
  // files under "skill".
  EXPECT_NE(moved[0].backup_id, kept.filename().string());
  EXPECT_EQ(tallowby::testing::read_file(fs::path(moved[0].backup_path) / "skill" / "mine.txt"),
            "mine");
  // Read through Codex's path, the content is now the same as the store's.
  EXPECT_EQ(tree(own), tree(store() / "demo"));
}

}  // namespace
}  // namespace tallowby::services::skills::testing
