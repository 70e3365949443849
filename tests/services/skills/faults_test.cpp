// Faults that once lost data or never ended: a folder linking to its own ancestor (hash and
// copy) or to what holds the skill (copy), the re-sync clean-up of a user's own folder under a skill's name, and the hash and tree
// rules the target checks rely on.

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "services/skills/hash.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"
#include "skills_fixture.hpp"

namespace tallowby::services::skills::testing {
namespace {

using Faults = SkillsTest;

TEST_F(Faults, AFolderLinkingToItsOwnAncestorIsHashedAndCopiedOnce) {
  const fs::path skill = make_store_skill("loop");
  write_text(skill / "sub" / "x.txt", "x");
  fs::create_directory_symlink("..", skill / "sub" / "up");
  auto hash = compute_skill_content_hash(skill, true);
  ASSERT_TRUE(hash) << hash.error().display();

  const fs::path copy = home_.path() / "copy";
  ASSERT_TRUE(copy_dir_recursive(skill, copy));
  EXPECT_TRUE(fs::exists(copy / "sub" / "x.txt"));
  EXPECT_FALSE(fs::exists(copy / "sub" / "up" / "sub"));
}

// A link to a folder that holds the skill (its parent here; the root on a user's machine) would
// copy all that surrounds the skill, and the copy itself when it lies there: it is refused by
// name and nothing is left of the copy.
TEST_F(Faults, AFolderLinkingToWhatHoldsTheSkillIsRefusedAndNothingIsCopied) {
  make_store_skill("neighbour");
  struct Case {
    const char* name;
    fs::path link;  // below the skill
    fs::path target;
  };
  const Case cases[] = {
      {"the parent, relative", "up", ".."},
      {"the parent from a sub-folder", fs::path("sub") / "up", fs::path("..") / ".."},
      {"the parent, absolute", "store", store()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path skill = make_store_skill("escape");
    write_text(skill / "sub" / "x.txt", "x");
    fs::create_directory_symlink(c.target, skill / c.link);
    const fs::path copy = home_.path() / "copy";
    auto copied = copy_dir_recursive(skill, copy);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(),
              (skill / c.link).string() + " leads back into a folder it is in; nothing was copied");
    EXPECT_FALSE(fs::exists(copy));
    fs::remove_all(skill);
  }
}

TEST_F(Faults, ResyncKeepsAUsersOwnFolderUnderADisabledSkillsName) {
  const fs::path store_copy = make_store_skill("demo");
  make_store_skill("other");
  save_row("demo", {});
  save_row("other", {});
  const fs::path claude = tool_dir(AppType::Claude);
  write_text(claude / "demo" / "SKILL.md", "the user's own demo");
  fs::create_directory_symlink(store() / "other", claude / "other");
  fs::create_directories(tool_dir(AppType::Codex));
  fs::copy(store_copy, tool_dir(AppType::Codex) / "demo", fs::copy_options::recursive);

  ASSERT_TRUE(sync_skills_to_app(env(), AppType::Claude));
  ASSERT_TRUE(sync_skills_to_app(env(), AppType::Codex));
  EXPECT_EQ(tallowby::testing::read_file(claude / "demo" / "SKILL.md"), "the user's own demo");
  EXPECT_FALSE(exists_or_link(claude / "other"));                   // our link goes
  EXPECT_FALSE(exists_or_link(tool_dir(AppType::Codex) / "demo"));  // our identical copy goes
}

TEST_F(Faults, ResyncRemovesStrayStoreLinksAndKeepsEverythingElse) {
  make_store_skill("gone");
  const fs::path claude = tool_dir(AppType::Claude);
  fs::create_directories(claude);
  fs::create_directory_symlink(store() / "gone", claude / "gone");
  write_text(claude / "mine" / "SKILL.md", "mine");
  write_text(claude / ".hidden" / "SKILL.md", "hidden");
  ASSERT_TRUE(sync_skills_to_app(env(), AppType::Claude));
  EXPECT_FALSE(exists_or_link(claude / "gone"));
  EXPECT_TRUE(fs::exists(claude / "mine" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(claude / ".hidden" / "SKILL.md"));
}

TEST_F(Faults, ResyncOfAllToolsHasFifteenEntriesAndReportsFailedSkills) {
  make_store_skill("demo");
  save_row("demo", {AppType::Claude, AppType::Kimi});
  save_row("ghost", {AppType::Claude});
  write_text(tool_dir(AppType::Kimi) / "demo" / "SKILL.md", "kimi's own");
  const auto results = resync_all_apps(env());
  ASSERT_EQ(results.size(), 15u);
  EXPECT_EQ(results.front().app, "claude");
  EXPECT_FALSE(results.front().ok);
  ASSERT_EQ(results.front().failed_skills.size(), 1u);
  EXPECT_EQ(results.front().failed_skills[0].error, "Skill 不存在于 SSOT: ghost");
  EXPECT_TRUE(is_dir_link(tool_dir(AppType::Claude) / "demo"));
  auto kimi = std::find_if(results.begin(), results.end(), [](auto& r) { return r.app == "kimi"; });
  ASSERT_NE(kimi, results.end());
  EXPECT_EQ(kimi->failed_skills.at(0).error,
            "Kimi Code 中已存在同名但内容不同的 Skill，拒绝覆盖或删除: demo");
  EXPECT_EQ(json::dump_compact(models::to_value(results.back())),
            R"({"app":"qoder","ok":true,"failedSkills":[]})");
}

TEST(TreeHash, LinksAndEmptyFoldersAreContent) {
  tallowby::testing::TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  write_text(a / "SKILL.md", "x");
  write_text(b / "SKILL.md", "x");
  fs::create_directory_symlink("one", a / "l");
  fs::create_directory_symlink("two", b / "l");
  EXPECT_NE(*skill_tree_hash(a), *skill_tree_hash(b));
  fs::remove(b / "l");
  fs::create_directory_symlink("one", b / "l");
  EXPECT_EQ(*skill_tree_hash(a), *skill_tree_hash(b));
  fs::create_directories(b / "empty");
  EXPECT_NE(*skill_tree_hash(a), *skill_tree_hash(b));
}

TEST(ContentHash, SkipsHiddenEntriesAndOptionallyPythonCaches) {
  tallowby::testing::TempDir dir;
  const fs::path a = dir.path() / "a";
  write_text(a / "SKILL.md", "abc");
  // sha256("SKILL.md\0abc\0")
  const std::string base = *compute_skill_content_hash(a, true);
  EXPECT_EQ(base, core::fs::sha256_hex(std::string("SKILL.md\0abc\0", 13)));
  write_text(a / ".git" / "HEAD", "ref");
  write_text(a / "__pycache__" / "m.pyc", "bytecode");
  write_text(a / "x.pyc", "bytecode");
  EXPECT_EQ(*compute_skill_content_hash(a, true), base);
  EXPECT_NE(*compute_skill_content_hash(a, false), base);
  write_text(a / "y.PYC", "bytecode");
  EXPECT_NE(*compute_skill_content_hash(a, true), base);
  EXPECT_TRUE(matches_legacy_content_hash(*compute_skill_content_hash(a, false), a));
}

TEST(SkillNames, OnlyOnePlainComponentPasses) {
  for (std::string_view bad : {" lead", "a/b", "a\\b", "..", ".", ".hidden", "", "trail "}) {
    SCOPED_TRACE(bad);
    auto r = validate_skill_directory(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("Invalid skill directory (possible path traversal): {:?}", bad));
  }
  EXPECT_TRUE(validate_skill_directory("pdf-tools-2"));
  EXPECT_EQ(sanitize_skill_dir_name("  my-skill "), "my-skill");
}

}  // namespace
}  // namespace tallowby::services::skills::testing
