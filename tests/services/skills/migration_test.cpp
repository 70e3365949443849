// Taking skill folders under management: the start-up migration with and without a snapshot of
// the old rows, the agents lock file, the scan and import of unmanaged folders, and moving the
// store between its two locations.

#include "services/skills/migration.hpp"

#include <gtest/gtest.h>

#include "database/dao/settings_keys.hpp"
#include "services/skills/agents_lock.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"
#include "services/skills/unmanaged.hpp"
#include "skills_fixture.hpp"

namespace tallowby::services::skills::testing {
namespace {

// Exercises how skill folders found in the tools become rows in the database and copies in the
// store. The tests run against a temporary home: they plant folders and settings, call one
// operation, then check the rows, the files on disk and the links in the tool folders. tool_skill
// supplies the unmanaged folders, and snapshot stores the old rows that migrate_skills_to_ssot
// reads before it decides whether to scan. Expected ids have the form local:folder, except where
// the agents lock supplies a repository.
class Migration : public SkillsTest {
 protected:
  void tool_skill(AppType app, const std::string& dir, std::string_view body = "x") {
    write_text(tool_dir(app) / dir / "SKILL.md", fmt::format("---\nname: {}\n---\n{}", dir, body));
  }
  // The ASSERT ends only this helper when the write fails; the calling test goes on.
  void snapshot(std::string_view text) {
    ASSERT_TRUE(database::dao::set_setting(*db_, database::dao::kSkillsMigrationSnapshotKey, text));
  }
};

TEST_F(Migration, WithoutASnapshotEveryToolFolderIsScannedAndTheFirstCopyWins) {
  // The absent case has to come first, because nothing in the loop deletes the setting once a
  // later round has written it.
  for (std::optional<std::string> snap :
       {std::optional<std::string>{}, std::optional<std::string>{"  "},
        std::optional<std::string>{"[]"}}) {
    SCOPED_TRACE(snap.value_or("absent"));
    // Each round needs an empty store and empty tool folders, or the copy left by the previous
    // round could stand in for the one under test. The database rows are not cleared here.
    fs::remove_all(store());
    fs::remove_all(home_.path() / ".claude");
    fs::remove_all(home_.path() / ".codex");
    if (snap) {
      snapshot(*snap);
    }
    tool_skill(AppType::Claude, "pdf", "claude's");
    tool_skill(AppType::Codex, "pdf", "codex's");
    // Neither folder may be counted: one has a name starting with a dot, the other has no
    // SKILL.md. With the two pdf copies merged, the count stays at 1.
    write_text(tool_dir(AppType::Codex) / ".dot" / "SKILL.md", "x");
    fs::create_directories(tool_dir(AppType::Codex) / "no-skill-md");
    auto n = migrate_skills_to_ssot(env());
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 1u);
    auto pdf = row("local:pdf");
    ASSERT_TRUE(pdf);
    // Both tools are enabled on the single row, even though only Claude's text was copied into the
    // store.
    EXPECT_TRUE(pdf->apps.claude && pdf->apps.codex);
    EXPECT_NE(tallowby::testing::read_file(store() / "pdf" / "SKILL.md").find("claude's"),
              std::string::npos);
  }
}

TEST_F(Migration, SnapshotRowsDecideTheSkillsAndRefusedRowsAreDropped) {
  // Of the four rows, ../x is refused for its path and "other" for its unknown tool. That leaves
  // pdf and lost, hence the count of 2 below.
  snapshot(
      R"([{"directory":"pdf","app_type":"codex"},{"directory":"../x","app_type":"claude"},)"
      R"({"directory":"other","app_type":"nonsense"},{"directory":"lost","app_type":"claude"}])");
  // The folder sits in Claude while the snapshot names Codex. The enabled tools must come from the
  // snapshot and not from where the folder was found.
  tool_skill(AppType::Claude, "pdf");
  tool_skill(AppType::Claude, "unlisted");
  auto n = migrate_skills_to_ssot(env());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(row("local:pdf")->apps.codex);
  EXPECT_FALSE(row("local:pdf")->apps.claude);
  EXPECT_FALSE(row("local:unlisted"));
  // No folder exists for this row, so it is kept under its directory name and without a content
  // hash.
  EXPECT_EQ(row("local:lost")->name, "lost");
  EXPECT_FALSE(row("local:lost")->content_hash);
  EXPECT_EQ(*database::dao::get_setting(*db_, database::dao::kSkillsMigrationSnapshotKey), "");

  // A snapshot that reads well but has all its rows refused gives 0. It does not fall back to the
  // scan, although pdf and unlisted are still in Claude's folder.
  snapshot(R"([{"directory":"../x","app_type":"claude"}])");
  ASSERT_TRUE(database::dao::delete_all_skills(*db_));
  EXPECT_EQ(*migrate_skills_to_ssot(env()), 0u);
}

TEST_F(Migration, TheAgentsLockGivesRepositoryIdentities) {
  write_text(home_.path() / ".agents" / ".skill-lock.json",
             R"({"version":3,"skills":{
                 "pdf":{"source":"acme/tools/extra","sourceType":"github","branch":" ",
                        "sourceBranch":"dev"},
                 "web":{"source":"acme/web","sourceType":"github",
                        "sourceUrl":"https://github.com/acme/web/tree/release/skills/web"},
                 "local":{"source":"acme/local","sourceType":"GitHub"}}})");
  // Three entries go in and two come out; the one left out spells its sourceType "GitHub".
  const AgentsLockMap lock = read_agents_lock();
  ASSERT_EQ(lock.size(), 2u);
  EXPECT_EQ(lock.at("pdf").owner, "acme");
  // The source is split at its first slash, so acme/tools/extra gives the owner acme and the repo
  // tools/extra.
  EXPECT_EQ(lock.at("pdf").repo, "tools/extra");
  // The blank branch is passed over in favour of sourceBranch.
  EXPECT_EQ(lock.at("pdf").branch, "dev");
  // This entry has no branch field, so the branch is taken from the /tree/release/ part of its
  // sourceUrl.
  EXPECT_EQ(lock.at("web").branch, "release");
  const LockIdentity web = lock_skill_identity(lock, "web");
  EXPECT_EQ(web.id, "acme/web:web");
  // The link is built from the folder name, web/SKILL.md, and not from the skills/web path in
  // sourceUrl.
  EXPECT_EQ(web.readme_url, "https://github.com/acme/web/blob/release/web/SKILL.md");
  EXPECT_EQ(lock_skill_identity(lock, "nope").id, "local:nope");

  EXPECT_EQ(branch_from_source_url("https://h/x?ref=stable&x=1"), "stable");
  EXPECT_EQ(branch_from_source_url("https://h/x?x=1&branch=main"), "main");
  EXPECT_EQ(branch_from_source_url("https://h/x?ref="), std::nullopt);
  // A fragment wins over the ref in the query.
  EXPECT_EQ(branch_from_source_url("https://h/x?ref=stable#dev"), "dev");

  write_text(home_.path() / ".agents" / ".skill-lock.json", R"({"version":3})");
  EXPECT_TRUE(read_agents_lock().empty());
}

// One bad entry makes the whole file unreadable; the reason names the record and the place.
TEST_F(Migration, AnUnreadableAgentsLockSaysWhichRecordFailed) {
  struct Named {
    const char* text;
    const char* error;
  };
  // The columns count from 1 and point at the last character of the offending token. In the first
  // text the 5 is character 69; in the second, the repeated "source" key ends at character 39.
  const Named cases[] = {
      {R"({"skills":{"a":{"source":"o/r","sourceType":"github"},"b":{"branch":5}}})",
       "invalid type: integer `5`, expected a string at line 1 column 69"},
      {R"({"skills":{"a":{"source":"o/r","source":"o/s"}}})",
       "duplicate field `source` at line 1 column 39"},
      {R"({"skills":{"a":"o/r"}})",
       "invalid type: string \"o/r\", expected struct AgentsLockSkill at line 1 column 20"},
      {"[]", "invalid length 0, expected struct AgentsLockFile with 1 element at line 1 column 1"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lock = parse_agents_lock(c.text);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), c.error);
    // The same text read from disk yields an empty map: read_agents_lock drops the reason that
    // parse_agents_lock reports. In the first case the valid entry "a" is lost too.
    write_text(home_.path() / ".agents" / ".skill-lock.json", c.text);
    EXPECT_TRUE(read_agents_lock().empty());
  }
}

TEST_F(Migration, ASnapshotThatDoesNotReadFallsBackToTheScan) {
  // The second row repeats its directory key, which spoils the whole snapshot. The valid pdf row
  // is therefore not used either, and only the scanned folder gets a row.
  snapshot(R"([{"directory":"pdf","app_type":"codex"},{"directory":"web","directory":"x"}])");
  tool_skill(AppType::Claude, "unlisted");
  auto n = migrate_skills_to_ssot(env());
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(row("local:unlisted"));
  EXPECT_FALSE(row("local:pdf"));
}

TEST_F(Migration, ScanListsUnmanagedFoldersOnceAndImportAdoptsThem) {
  make_store_skill("managed");
  save_row("managed", {});
  tool_skill(AppType::Claude, "pdf");
  tool_skill(AppType::Codex, "pdf");
  tool_skill(AppType::Claude, "managed");
  write_text(home_.path() / ".agents" / "skills" / "pdf" / "SKILL.md", "x");
  auto rows = scan_unmanaged(env());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The three copies of pdf form one result that lists where they were found, and its path is that
  // of the first place, Claude. The folder "managed" is absent because it already has a row.
  EXPECT_EQ(rows->at(0).found_in, (std::vector<std::string>{"claude", "codex", "agents"}));
  EXPECT_EQ(rows->at(0).path, (tool_dir(AppType::Claude) / "pdf").string());

  // Codex keeps its own folder; Kimi with a foreign link abandons the second selection.
  tool_skill(AppType::Claude, "web");
  write_text(home_.path() / "elsewhere" / "SKILL.md", "different");
  fs::create_directories(tool_dir(AppType::Kimi));
  // The link leads to content that differs from Claude's web folder, so replacing it would lose
  // the user's choice.
  fs::create_directory_symlink(home_.path() / "elsewhere", tool_dir(AppType::Kimi) / "web");
  models::ImportSkillSelection pdf{"pdf", {}};
  pdf.apps.codex = true;
  pdf.apps.gemini = true;
  models::ImportSkillSelection web{"web", {}};
  web.apps.kimi = true;
  auto imported = import_from_apps(env(), {pdf, web});
  // One failed selection turns the whole result into an error, yet pdf stays imported. The message
  // carries the count, and callers must not take the error to mean that nothing changed.
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().display(),
            "Imported 1 Skills; skipped MiniMax Code entries: web: "
            "Skill 与托管副本内容不同，拒绝替换链接: web");
  EXPECT_TRUE(row("local:pdf")->apps.codex);
  EXPECT_FALSE(is_dir_link(tool_dir(AppType::Codex) / "pdf"));
  EXPECT_TRUE(is_dir_link(tool_dir(AppType::Gemini) / "pdf"));
  EXPECT_FALSE(row("local:web"));
}

TEST_F(Migration, MovingTheStoreKeepsEntriesPointingAtTheManagedCopy) {
  // The store is already at this location, so the move does nothing and returns a default result.
  EXPECT_EQ(*migrate_skill_store_location(env(), settings::SkillStorageLocation::Tallowby),
            models::SkillStorageMigrationResult{});
  make_store_skill("demo");
  make_store_skill("both");
  save_row("demo", {AppType::Kimi, AppType::Claude});
  save_row("both", {});
  // A row without a folder in the store. Together with "both", whose target is occupied, it makes
  // the skipped count of 2.
  save_row("missing", {});
  ASSERT_TRUE(sync_skill_to_app(env(), "demo", AppType::Kimi));
  ASSERT_TRUE(sync_skill_to_app(env(), "demo", AppType::Claude));
  write_text(unified_skills_dir() / "both" / "SKILL.md", "already there");

  auto moved = migrate_skill_store_location(env(), settings::SkillStorageLocation::Unified);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->migrated_count, 1u);
  EXPECT_EQ(moved->skipped_count, 2u);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(moved->errors.empty()) << moved->errors.front();
  EXPECT_TRUE(is_unified_skill_storage());
  EXPECT_TRUE(fs::exists(store() / "demo" / "SKILL.md"));
  EXPECT_EQ(store(), unified_skills_dir());
  // read_symlink returns the stored target, which shows that the link itself was rewritten. The
  // Claude check follows links and compares only where the entry ends up.
  EXPECT_EQ(fs::read_symlink(tool_dir(AppType::Kimi) / "demo"), unified_skills_dir() / "demo");
  EXPECT_TRUE(fs::equivalent(tool_dir(AppType::Claude) / "demo", unified_skills_dir() / "demo"));
  // A skipped skill keeps its folder in the old location.
  EXPECT_TRUE(fs::exists(app_data_skills_dir() / "both"));
}

// A file of the user's where an imported skill goes into a further tool: kept in the backups and
// named in that skill's answer only.
TEST_F(Migration, ImportMovesTheUsersOwnEntryAsideAndNamesItInItsSkillsAnswer) {
  tool_skill(AppType::Claude, "pdf");
  tool_skill(AppType::Claude, "web");
  const fs::path own = tool_dir(AppType::Codex) / "pdf";
  // The entry is a plain file named pdf, not a folder, and it blocks the place where the skill
  // must go.
  write_text(own, "a note of mine");
  models::ImportSkillSelection pdf{"pdf", {}};
  pdf.apps.codex = true;
  models::ImportSkillSelection web{"web", {}};
  std::vector<models::SkillMovedAside> moved;
  auto imported = import_from_apps(env(), {pdf, web}, &moved);
  ASSERT_TRUE(imported) << imported.error().display();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].path, own.string());
  bool kept = false;
  // The backup is searched recursively so that the test does not depend on its inner layout.
  for (const auto& e : fs::recursive_directory_iterator(moved[0].backup_path)) {
    kept =
        kept || (e.is_regular_file() && tallowby::testing::read_file(e.path()) == "a note of mine");
  }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(fs::is_regular_file(own / "SKILL.md"));
  // The moved entries are matched to skills here: pdf gets the one entry and web gets none.
  const auto answers = models::installed_skill_answers(std::move(*imported), moved);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].skill.directory, "pdf");
  EXPECT_EQ(answers[0].moved_aside, moved);
  EXPECT_TRUE(answers[1].moved_aside.empty());
}

}  // namespace
}  // namespace tallowby::services::skills::testing
