// Installing a skill picked from a repository listing: refused folder names, a folder left in
// the store adopted without a download, the branch fallback, a second tool for an installed
// skill, and a folder name another repository holds.

#include "services/skills/repo_install.hpp"

#include <gtest/gtest.h>

#include "database/dao/skills.hpp"
#include "repo_fixture.hpp"

namespace tallowby::services::skills {
namespace {

using namespace testing;
using models::AppType;

class RepoInstall : public RepoTest {
 protected:
  void SetUp() override {
    git_ = make_git_repo(home_.path(), "o", "n");
    write_file(git_.work / "skills/pdf/SKILL.md", "---\nname: pdf\ndescription: P\n---\n");
    git_.commit();
    host_.on("/o/n/archive/refs/heads/main.zip", [this](const FakeRequest&) {
      return answer(200, git_.archive("n", "main"), "application/zip");
    });
  }
  SkillEnv skill_env() { return SkillEnv{*db_, lock_, create_dir_symlink}; }
  models::DiscoverableSkill pick(std::string directory, std::string branch = "main",
                                 std::string owner = "o") {
    models::DiscoverableSkill s;
    s.key = owner + "/n:" + directory;
    s.name = "pdf";
    s.description = "";
    s.directory = std::move(directory);
    s.repo_owner = std::move(owner);
    s.repo_name = "n";
    s.repo_branch = std::move(branch);
    return s;
  }
  Result<models::InstalledSkill> install(models::DiscoverableSkill s, AppType app = AppType::Claude) {
    return run(install_skill_from_repo(env(), skill_env(), std::move(s), app));
  }
  SkillsLock lock_;
  GitRepo git_;
};

TEST_F(RepoInstall, FolderNamesThatAreNotOnePlainComponentAreRefused) {
  for (const char* dir : {"", "..", "a/../b", "./a", "skills/.hidden"}) {
    auto r = install(pick(dir));
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().display(),
              skill_error_text("INVALID_SKILL_DIRECTORY", {{"directory", dir}}, "checkZipContent"))
        << dir;
  }
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(RepoInstall, InstallsFallsBackAddsAToolAndRefusesAnotherRepositorysFolder) {
  // "dev" does not exist: main is downloaded and recorded.
  auto first = install(pick("skills/pdf", "dev"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->directory, "pdf");
  EXPECT_EQ(first->repo_branch, "main");
  EXPECT_EQ(first->readme_url, "https://github.com/o/n/blob/main/skills/pdf/SKILL.md");
  EXPECT_TRUE(first->apps.claude);
  EXPECT_TRUE(fs::is_symlink(*app_skills_dir(AppType::Claude) / "pdf"));

  // The same repository's skill for another tool: no download.
  host_.clear_requests();
  auto second = install(pick("skills/pdf"), AppType::Codex);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->apps.claude);
  EXPECT_TRUE(second->apps.codex);
  EXPECT_TRUE(host_.requests().empty());

  // Another repository's skill of the same folder name (case ignored).
  auto conflict = install(pick("x/PDF", "main", "someone"));
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().display().find("SKILL_DIRECTORY_CONFLICT"), std::string::npos);
}

TEST_F(RepoInstall, AFolderLeftInTheStoreIsAdoptedWithoutADownload) {
  const fs::path left = *skills_store_dir() / "pdf";
  write_file(left / "SKILL.md", "---\nname: pdf\n---\nleft behind");
  auto r = install(pick("skills/pdf", "dev"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->repo_branch, "dev");
  EXPECT_TRUE(r->content_hash.has_value());
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_FALSE(r->description.has_value());  // the listing's empty description is absent
}

// A folder of the user's where the skill goes into a tool is kept in the backups and named, on
// the first install and on the install of the same skill for a further tool.
TEST_F(RepoInstall, TheUsersOwnFoldersInTheToolsAreMovedAsideAndNamed) {
  const fs::path claude_own = *app_skills_dir(AppType::Claude) / "pdf";
  write_file(claude_own / "mine.txt", "claude notes");
  std::vector<models::SkillMovedAside> moved;
  auto first =
      run(install_skill_from_repo(env(), skill_env(), pick("skills/pdf"), AppType::Claude, &moved));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].app, "claude");
  EXPECT_EQ(moved[0].directory, "pdf");
  EXPECT_EQ(moved[0].path, claude_own.string());
  EXPECT_EQ(tallowby::testing::read_file(fs::path(moved[0].backup_path) / "skill" / "mine.txt"),
            "claude notes");
  const json::Value answer = models::to_json(models::InstalledSkillAnswer{*first, moved});
  EXPECT_EQ(answer["id"], first->id);
  EXPECT_EQ(answer["movedAside"][0]["backupId"], moved[0].backup_id);
  EXPECT_FALSE(models::to_json(models::InstalledSkillAnswer{*first, {}}).contains("movedAside"));

  const fs::path codex_own = *app_skills_dir(AppType::Codex) / "pdf";
  write_file(codex_own / "mine.txt", "codex notes");
  std::vector<models::SkillMovedAside> again;
  ASSERT_TRUE(
      run(install_skill_from_repo(env(), skill_env(), pick("skills/pdf"), AppType::Codex, &again)));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].app, "codex");
  EXPECT_EQ(tallowby::testing::read_file(fs::path(again[0].backup_path) / "skill" / "mine.txt"),
            "codex notes");
}

}  // namespace
}  // namespace tallowby::services::skills
