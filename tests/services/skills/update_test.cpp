// Update detection and in-place replacement: matching an installed skill to a scanned record,
// the staged replace of one folder, and the managed replace of the store folder with the tools'
// entries, rolled back when a step or the save fails.

#include "services/skills/update.hpp"

#include <gtest/gtest.h>

#include "services/skills/tree.hpp"
#include "skills_fixture.hpp"

namespace tallowby::services::skills {
namespace {

using namespace testing;

// Records built without a readme link can only be matched by folder or by name, which is how the
// cases below isolate those two steps.
models::DiscoverableSkill found(std::string dir, std::string name,
                                std::optional<std::string> readme = {}) {
  models::DiscoverableSkill s;
  s.directory = std::move(dir);
  s.name = std::move(name);
  s.readme_url = std::move(readme);
  return s;
}

TEST(UpdateMatching, ByReadmePathThenFolderThenTheOneName) {
  const std::string gh = "https://github.com/o/n/blob/main/";
  const std::vector<models::DiscoverableSkill> records = {
      found("skills/Foo", "x", gh + "skills/Foo/SKILL.md"),
      found("other/bar", "x", gh + "other/bar/SKILL.md"),
      found("a", " Baz "),
      found("b", "baz"),
      found("c", "qux"),
  };
  // The first case has a folder name that fits no record, so only the link can lead it to
  // "other/bar". "foo" carries a link that fits no record and still reaches "skills/Foo" by its
  // last folder name, whatever the letter case. "BAZ" fits no folder, and both " Baz " and "baz"
  // equal it once spaces and case are ignored, so the result is no match rather than the first of
  // the two.
  struct Case {
    const char* directory;
    std::optional<std::string> readme;
    std::optional<std::string> expected;
  } cases[] = {
      {"anything", gh + "other/bar/SKILL.md", "other/bar"},
      {"FOO", std::nullopt, "skills/Foo"},
      {"foo", "https://example.com/none", "skills/Foo"},
      {"BAZ", std::nullopt, std::nullopt},  // two records carry that name
      {"QUX", std::nullopt, "c"},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = match_installed_skill(records, c.directory, c.readme);
    EXPECT_EQ(m ? std::optional(m->directory) : std::nullopt, c.expected) << c.directory;
  }
}

class SkillReplace : public SkillsTest {
 protected:
  // Each call wipes and rebuilds the same folder, so a path returned earlier shows the newest
  // body.
  fs::path source(std::string_view body) {
    const fs::path p = home_.path() / "download" / "pdf";
    fs::remove_all(p);
    write_text(p / "SKILL.md", fmt::format("---\nname: pdf\n---\n{}", body));
    return p;
  }
  // A missing file reads as an empty string, so a search for "new" in it fails the expectation
  // instead of throwing.
  std::string text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The id stays the same, so the save has to find the existing row; the changed name shows
  // whether the new record was stored.
  models::InstalledSkill updated(const models::InstalledSkill& s) {
    models::InstalledSkill u = s;
    u.name = "pdf v2";
    u.updated_at = 7;
    return u;
  }
  // Collects dot-named entries directly inside `dir`, without descending. The directory iterator
  // throws when `dir` does not exist, so the folder must have been created before.
  std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".")) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(SkillReplace, TheStagedReplaceMovesEvenADanglingLinkAside) {
  const fs::path dest = store() / "pdf";
  fs::create_directories(store());
  // The link's target does not exist, so a check that follows links would report nothing at
  // `dest`, yet the name is taken. The replace has to look at the link itself.
  fs::create_directory_symlink(home_.path() / "gone", dest);
  ASSERT_TRUE(replace_skill_dir_staged(source("new"), dest));
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_NE(text(dest / "SKILL.md").find("new"), std::string::npos);
  EXPECT_TRUE(leftovers(store()).empty());

  // A source that cannot be copied leaves the destination as it was.
  auto failed = replace_skill_dir_staged(home_.path() / "no-such-folder", dest);
  // `dest` is a real folder by now, so this call shows that a failed copy neither empties it nor
  // leaves a staging entry beside it.
  EXPECT_FALSE(failed);
  EXPECT_NE(text(dest / "SKILL.md").find("new"), std::string::npos);
  EXPECT_TRUE(leftovers(store()).empty());
}

TEST_F(SkillReplace, TheManagedReplaceSwapsEveryTargetAndSavesTheRecord) {
  set_method(settings::SyncMethod::Copy);
  const fs::path store_copy = make_store_skill("pdf", "old");
  const auto skill = save_row("pdf", {AppType::Mcode, AppType::Kimi});
  // Kimi has a managed link already; MiniMax Code has no entry yet.
  const fs::path kimi = tool_dir(AppType::Kimi) / "pdf";
  fs::create_directories(kimi.parent_path());
  fs::create_directory_symlink(store_copy, kimi);
  // Entries that already exist go in as targets together with the state found there; paths with
  // nothing yet are passed separately, as `mcode` is below. The copy method decides only the form
  // of the latter.
  const std::vector<UpdateToolTarget> targets = {
      {kimi, TargetManagedLink{store_copy}, AppType::Kimi}};
  const fs::path mcode = tool_dir(AppType::Mcode) / "pdf";
  auto saved = replace_managed_skill(env(), source("new"), store_copy, "pdf", targets, {mcode},
                                     updated(skill));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(row("local:pdf")->name, "pdf v2");
  EXPECT_NE(text(store_copy / "SKILL.md").find("new"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(kimi));            // an existing link stays a link
  EXPECT_FALSE(fs::is_symlink(mcode));          // "copy": a missing target gets a copy
  EXPECT_NE(text(mcode / "SKILL.md").find("new"), std::string::npos);
  EXPECT_TRUE(leftovers(store()).empty());
}

// The three failures run in sequence on the same store copy, so each one must leave it untouched
// for the next to start from "old". Deleting the row comes last because nothing here puts it back.
TEST_F(SkillReplace, AFailureAtAnyStepLeavesOrPutsBackEveryFolder) {
  const fs::path store_copy = make_store_skill("pdf", "old");
  const auto skill = save_row("pdf", {AppType::Mcode, AppType::Kimi});
  const fs::path kimi = tool_dir(AppType::Kimi) / "pdf";
  const fs::path mcode = tool_dir(AppType::Mcode) / "pdf";
  fs::create_directories(kimi.parent_path());
  fs::create_directory_symlink(store_copy, kimi);
  const std::vector<UpdateToolTarget> targets = {
      {kimi, TargetManagedLink{store_copy}, AppType::Kimi}};
  // Taken once, before any attempt, and compared after each failure, so a change made by an
  // earlier attempt would also show up later.
  const std::string before_store = tree(store_copy);

  // The link cannot be made while the method insists on links: nothing changes.
  set_method(settings::SyncMethod::Symlink);
  // The failing step must be in place before `env()` is called for the replace. Its own message is
  // expected back unchanged, which shows that the failure came from linking and not from another
  // step.
  link_step_ = [](const fs::path&, const fs::path&) -> Status {
    return fail(AppError::message("no links here"));
  };
  auto no_link = replace_managed_skill(env(), source("new"), store_copy, "pdf", targets, {mcode},
                                       updated(skill));
  ASSERT_FALSE(no_link);
  EXPECT_EQ(no_link.error().display(), "no links here");
  EXPECT_EQ(tree(store_copy), before_store);
  EXPECT_FALSE(fs::exists(mcode));
  // With the real link step back, the attempts that follow can only fail for the reason each one
  // sets up.
  link_step_ = create_dir_symlink;

  // A missing target whose folder cannot be made: nothing changes.
  set_method(settings::SyncMethod::Copy);
  // The parent of this path is a regular file, so no folder can be created there, whatever the
  // permissions are.
  const fs::path blocked = home_.path() / "a-file" / "pdf";
  write_text(home_.path() / "a-file", "x");
  auto no_parent = replace_managed_skill(env(), source("new"), store_copy, "pdf", targets,
                                         {blocked}, updated(skill));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(tree(store_copy), before_store);
  EXPECT_TRUE(fs::is_symlink(kimi));

  // The row vanished before the save: every swapped folder gets its old content back.
  ASSERT_TRUE(database::dao::delete_skill_row(*db_, "local:pdf"));
  // `mcode` is possible again and the method is still copy, so the folder work can succeed and the
  // failure comes from the save.
  auto gone = replace_managed_skill(env(), source("new"), store_copy, "pdf", targets, {mcode},
                                    updated(skill));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Skill no longer installed: local:pdf");
  EXPECT_EQ(tree(store_copy), before_store);
  EXPECT_TRUE(fs::is_symlink(kimi));
  // This target did not exist before, so undoing the replace means removing it, not restoring
  // something.
  EXPECT_FALSE(fs::exists(mcode));
  EXPECT_TRUE(leftovers(store()).empty());
  // The tool's folder is checked as well as the store, since the swap touches entries in both
  // places.
  EXPECT_TRUE(leftovers(kimi.parent_path()).empty());
}

// The same foreign folder gives two answers depending on the tool: for Pi a success that reports
// the target as absent, for Kimi an error. A caller therefore cannot take "absent" to mean that
// the path is free.
TEST_F(SkillReplace, AForeignPiEntryIsSkippedAndOtherForeignEntriesRefused) {
  const fs::path store_copy = make_store_skill("pdf", "old");
  const fs::path pi = tool_dir(AppType::Pi) / "pdf";
  write_text(pi / "SKILL.md", "someone else's");
  auto skipped = check_update_target(AppType::Pi, store_copy, pi, "pdf");
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_TRUE(std::holds_alternative<TargetAbsent>(*skipped));
  const fs::path kimi = tool_dir(AppType::Kimi) / "pdf";
  write_text(kimi / "SKILL.md", "someone else's");
  EXPECT_FALSE(check_update_target(AppType::Kimi, store_copy, kimi, "pdf"));
}

}  // namespace
}  // namespace tallowby::services::skills
