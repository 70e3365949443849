// Skill folder lookup in an unpacked repository: depth limit, dot-directories, nested matches and
// links that point out of the download.

#include "services/provider/skill_lookup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::services::provider {
namespace {

namespace fs = std::filesystem;

// Builds the unpacked repository in a subfolder of the temporary directory, so that a test can
// also place folders next to it, outside the download.
class SkillLookup : public ::testing::Test {
 protected:
  // Returns the full path for comparison. Without the file the folder matches by name only.
  fs::path skill(const fs::path& rel, bool with_file = true) {
    const fs::path dir = root() / rel;
    fs::create_directories(dir);
    if (with_file) {
      std::ofstream(dir / "SKILL.md") << "# skill";
    }
    return dir;
  }
  fs::path root() const { return tmp_.path() / "download"; }
  tallowby::testing::TempDir tmp_;
};

TEST_F(SkillLookup, DepthDotDirectoriesAndCase) {
  struct Case {
    const char* name;
    std::vector<std::string> skills;  // folders holding a SKILL.md
    std::string wanted;
    std::optional<std::string> first;   // found without dot-directories
    std::optional<std::string> either;  // found by the download's two searches
  };
  // Case is ignored when matching, but the result keeps the spelling on disk. Depth counts the
  // folders above the match: a/b/c/tool has three and is found, a/b/c/d/tool has four and is not.
  const Case cases[] = {
      {"top level, other case", {"My-Skill"}, "my-skill", "My-Skill", "My-Skill"},
      {"depth three", {"a/b/c/tool"}, "tool", "a/b/c/tool", "a/b/c/tool"},
      {"depth four is too deep", {"a/b/c/d/tool"}, "tool", std::nullopt, std::nullopt},
      {"inside .github: second search",
       {".github/skills/tool"},
       "tool",
       std::nullopt,
       ".github/skills/tool"},
      {"inside .git: never", {".git/tool"}, "tool", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Folders of one row must not satisfy the next.
    fs::remove_all(root());
    fs::create_directories(root());
    for (const auto& s : c.skills) {
      skill(s);
    }
    auto expect = [&](const std::optional<std::string>& rel) {
      return rel ? std::optional<fs::path>(root() / *rel) : std::nullopt;
    };
    // The single search leaves out dot-directories; the download lookup tries again with them, so
    // .github/skills/tool is found only on the second line.
    EXPECT_EQ(find_skill_dir(root(), c.wanted, 0, false), expect(c.first)) << c.name;
    EXPECT_EQ(find_skill_in_download(root(), c.wanted), expect(c.either)) << c.name;
  }
}

// The outer folder has the right name but no SKILL.md, so the search must go down into it instead
// of stopping there.
TEST_F(SkillLookup, MatchWithoutSkillFileIsSearchedFurther) {
  skill("tool", false);
  const fs::path nested = skill("tool/tool");
  EXPECT_EQ(find_skill_in_download(root(), "tool"), nested);
}

TEST_F(SkillLookup, LinksAreNotFollowed) {
  // A folder outside the download that holds the skill, reached through a link inside it.
  const fs::path outside = tmp_.path() / "outside" / "tool";
  fs::create_directories(outside);
  std::ofstream(outside / "SKILL.md") << "# not ours";
  fs::create_directories(root());
  // One link is itself a match by name, the other leads to a folder containing one; following
  // either would give a result.
  fs::create_directory_symlink(outside, root() / "tool");
  fs::create_directory_symlink(tmp_.path() / "outside", root() / "nested");
  EXPECT_EQ(find_skill_in_download(root(), "tool"), std::nullopt);

  // The links are still present, so they are skipped and do not end the search.
  const fs::path real = skill("pkg/tool");
  EXPECT_EQ(find_skill_in_download(root(), "tool"), real);
}

// A start folder that does not exist gives an empty result, not an error.
TEST_F(SkillLookup, MissingStartGivesNone) {
  EXPECT_EQ(find_skill_in_download(root() / "absent", "tool"), std::nullopt);
}

}  // namespace
}  // namespace tallowby::services::provider
