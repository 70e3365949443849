// The update check and the update against a loopback GitHub stand-in: first hashes, hashes of
// the older form, a missing store copy, a failing repository, and an update that replaces the
// store copy while the record keeps its identity.

#include <gtest/gtest.h>

#include "database/dao/skills.hpp"
#include "repo_fixture.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/tree.hpp"
#include "services/skills/update.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::skills {
namespace {

using namespace testing;

class UpdateCheck : public RepoTest {
 protected:
  void SetUp() override {
    git_ = make_git_repo(home_.path(), "o", "n");
    for (const char* s : {"a", "b", "c"}) {
      write_file(git_.work / "skills" / s / "SKILL.md",
                 fmt::format("---\nname: {}\n---\nbody", s));
    }
    write_file(git_.work / "skills/b/__pycache__/m.pyc", "bytecode");
    git_.commit();
    host_.on("/o/n/archive/refs/heads/main.zip", [this](const FakeRequest&) {
      return answer(200, git_.archive("n", "main"), "application/zip");
    });
    store_ = *skills_store_dir();
  }

  SkillEnv skill_env() { return SkillEnv{*db_, lock_, create_dir_symlink}; }

  // The store copy equal to the repository's folder (without its caches).
  void install(const std::string& dir, std::optional<std::string> hash, bool copy = true,
               std::optional<std::string> owner = "o") {
    if (copy) {
      write_file(store_ / dir / "SKILL.md", fmt::format("---\nname: {}\n---\nbody", dir));
    }
    models::InstalledSkill s;
    s.id = "o/n:skills/" + dir;
    s.name = dir;
    s.directory = dir;
    s.repo_owner = owner;
    s.repo_name = "n";
    s.installed_at = 1;
    s.updated_at = 5;
    s.content_hash = std::move(hash);
    ASSERT_TRUE(database::dao::save_skill(*db_, s));
  }

  SkillsLock lock_;
  GitRepo git_;
  fs::path store_;
};

TEST_F(UpdateCheck, HashesAreFilledMigratedAndCompared) {
  install("a", std::nullopt);
  // The hash an older program stored for b: Python caches counted.
  write_file(home_.path() / "legacy/b/SKILL.md", "---\nname: b\n---\nbody");
  write_file(home_.path() / "legacy/b/__pycache__/m.pyc", "bytecode");
  const std::string legacy = *compute_skill_content_hash(home_.path() / "legacy/b", false);
  install("b", legacy);
  install("c", std::nullopt, false);  // store copy gone
  models::InstalledSkill other;
  other.id = "x/gone:s";
  other.name = "s";
  other.directory = "s";
  other.repo_owner = "x";
  other.repo_name = "gone";
  ASSERT_TRUE(database::dao::save_skill(*db_, other));

  auto r = run(check_skill_updates(env(), skill_env()));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->updates.size(), 1u);
  EXPECT_EQ(r->updates[0].id, "o/n:skills/c");
  EXPECT_EQ(r->updates[0].current_hash, std::nullopt);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].name, "gone");
  EXPECT_EQ(r->failures[0].branch, "main");

  const auto a = *database::dao::get_skill(*db_, "o/n:skills/a");
  EXPECT_EQ(a->content_hash, compute_skill_content_hash(store_ / "a", true).value());
  EXPECT_EQ(a->updated_at, 0);
  const auto b = *database::dao::get_skill(*db_, "o/n:skills/b");
  EXPECT_NE(b->content_hash, legacy);
  EXPECT_EQ(b->updated_at, 5);
}

TEST_F(UpdateCheck, AnUpdateReplacesTheStoreCopyAndKeepsTheRecordsIdentity) {
  install("a", std::nullopt);
  write_file(git_.work / "skills/a/SKILL.md", "---\nname: a\ndescription: new\n---\nv2");
  git_.commit();
  auto r = run(update_skill(env(), skill_env(), "o/n:skills/a"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->description, "new");
  EXPECT_EQ(r->installed_at, 1);
  EXPECT_EQ(r->repo_branch, "main");
  EXPECT_EQ(r->readme_url, "https://github.com/o/n/blob/main/skills/a/SKILL.md");
  EXPECT_GT(r->updated_at, 5);
  EXPECT_EQ(r->content_hash, compute_skill_content_hash(store_ / "a", true).value());

  auto local = run(update_skill(env(), skill_env(), "missing"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().display(), "Skill not found: missing");
}

// The copy the store put in a tool before the update is ours: the new version replaces it and
// the skill backups get only the update's own one; a folder of the user's in a tool goes there.
TEST_F(UpdateCheck, AnUpdateReplacesOurOldCopiesAndMovesOnlyTheUsersFolderAside) {
  settings::write_settings()->skill_sync_method = settings::SyncMethod::Copy;
  install("a", std::nullopt);
  models::InstalledSkill row = *database::dao::get_skill(*db_, "o/n:skills/a").value();
  row.apps.claude = true;
  row.apps.codex = true;
  ASSERT_TRUE(database::dao::save_skill(*db_, row));
  const fs::path claude_copy = *app_skills_dir(models::AppType::Claude) / "a";
  const fs::path codex_own = *app_skills_dir(models::AppType::Codex) / "a";
  fs::create_directories(claude_copy.parent_path());
  fs::copy(store_ / "a", claude_copy, fs::copy_options::recursive);
  write_file(codex_own / "mine.txt", "keep");
  write_file(git_.work / "skills/a/SKILL.md", "---\nname: a\n---\nv2");
  git_.commit();

  auto r = run(update_skill(env(), skill_env(), "o/n:skills/a"));
  settings::write_settings()->skill_sync_method = settings::SyncMethod::Auto;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*skill_tree_hash(claude_copy), *skill_tree_hash(store_ / "a"));
  EXPECT_EQ(*skill_tree_hash(codex_own), *skill_tree_hash(store_ / "a"));
  auto backups = list_skill_backups();
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 2u);  // the update's backup, and the user's folder
  std::size_t users = 0;
  for (const auto& b : *backups) {
    users += fs::exists(fs::path(b.backup_path) / "skill" / "mine.txt") ? 1 : 0;
  }
  EXPECT_EQ(users, 1u);
}

}  // namespace
}  // namespace tallowby::services::skills
