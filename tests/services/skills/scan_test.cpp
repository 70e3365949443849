// The archive scan without extraction: nesting, one skill per folder name, links to folders and
// to SKILL.md files, cycles and escapes, the entry count and both byte budgets at their limits.

#include "services/skills/scan.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::services::skills {
namespace {

namespace fs = std::filesystem;

// One archive entry to be written. For a link, body is the target path, since a zip stores a
// symbolic link as a file whose content is its target.
struct Entry {
  std::string name;  // below the archive's top folder "repo-main/"
  std::string body;
  bool link = false;
};

Entry file(std::string name, std::string body = "") {
  return {std::move(name), std::move(body), false};
}
Entry link(std::string name, std::string target) { return {std::move(name), std::move(target), true}; }
// An empty folder puts SKILL.md at the top of the repository. Without a name the front matter
// repeats the folder path, so skill("skills/a") is named "skills/a".
Entry skill(const std::string& folder, const std::string& name = "") {
  return file(folder.empty() ? "SKILL.md" : folder + "/SKILL.md",
              "---\nname: " + (name.empty() ? folder : name) + "\ndescription: d\n---\n");
}

class ArchiveScan : public ::testing::Test {
 protected:
  // Writes a real zip file and returns its path. The counter gives each archive of a test its own
  // file name.
  fs::path make_zip(const std::vector<Entry>& entries, bool with_top = true) {
    const fs::path path = dir_.path() / ("a" + std::to_string(n_++) + ".zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    if (with_top) {
      // The top folder becomes entry 0 and counts as an entry, so three files make an archive of
      // four.
      zip_dir_add(z, "repo-main", 0);
    }
    bodies_.clear();
    // libzip keeps pointers to these bytes and reads them only in zip_close. The bodies therefore
    // live in a member, and the space is reserved up front because a growing vector would move
    // short strings and leave those pointers dangling.
    bodies_.reserve(entries.size());
    for (const Entry& e : entries) {
      bodies_.push_back(e.body);
      const std::string name = with_top ? "repo-main/" + e.name : e.name;
      // The final 0 tells libzip not to free the buffer, which stays owned by bodies_.
      zip_source_t* src = zip_source_buffer(z, bodies_.back().data(), bodies_.back().size(), 0);
      const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
      EXPECT_GE(idx, 0) << name;
      if (e.link) {
        // For Unix entries the upper 16 bits of the attributes hold the file mode. Octal 0120777
        // is the symbolic link type 0120000 with permissions 0777; without it the entry would be
        // an ordinary file.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         (0120777u) << 16);
      }
    }
    // The entries are compressed and written here, so the buffers must still be alive at this
    // point.
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }

  Result<std::vector<models::DiscoverableSkill>> scan(const std::vector<Entry>& entries,
                                                      ScanLimits limits = {}) {
    return scan_repo_archive(make_zip(entries), repo_, RepoHostKind::GitHub, limits);
  }

  // Returns the directories in the order of the scan. A failed scan is recorded as a test failure,
  // so it cannot pass for a row that expects an empty list.
  std::vector<std::string> dirs(const std::vector<Entry>& entries) {
    auto r = scan(entries);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& s : *r) {
        out.push_back(s.directory);
      }
    }
    return out;
  }

  tallowby::testing::TempDir dir_;
  int n_ = 0;
  std::vector<std::string> bodies_;
  models::SkillRepo repo_ = [] {
    models::SkillRepo r;
    r.owner = "o";
    r.name = "repo";
    r.branch = "main";
    return r;
  }();
};

TEST_F(ArchiveScan, FoldersNestingAndNames) {
  // A skill at the top takes the repository's name as its directory. Otherwise skills are told
  // apart by their last folder name, lower-cased, and the first path in byte order stays:
  // tools/pdf and skills/pdf clash, and skills/pdf wins although it comes second in the archive.
  // The alias docs/guide beats skills/guide in the same way.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> expected;
  } cases[] = {
      {"root skill hides the others", {skill(""), skill("skills/a")}, {"repo"}},
      {"nested skill is not its own", {skill("skills/a"), skill("skills/a/b")}, {"skills/a"}},
      {"same folder name keeps the first", {skill("tools/pdf"), skill("skills/pdf")}, {"skills/pdf"}},
      {"folder names compare lower-cased", {skill("x/PDF"), skill("pdf")}, {"pdf"}},
      {"lower-case skill.md is no skill", {file("skills/a/skill.md", "x")}, {}},
      {"folder link adds an alias that sorts first",
       {skill("skills/guide"), link("docs/guide", "../skills/guide")},
       {"docs/guide"}},
      {"link to a SKILL.md file",
       {file("shared/SKILL.md", "---\nname: shared\n---\n"), link("x/SKILL.md", "../shared/SKILL.md")},
       {"shared", "x"}},
      {"links to each other add nothing", {link("a", "b"), link("b", "a"), skill("c")}, {"c"}},
      {"a link into itself and one leaving the top are ignored",
       {skill("a"), link("a/b", "."), link("up", "../../etc")},
       {"a"}},
      // Three folders named "s" through a chain of links: the first in byte order stays.
      {"a chain of folder links", {skill("real/s"), link("one", "real"), link("two", "one")},
       {"one/s"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirs(c.entries), c.expected) << c.name;
  }
}

TEST_F(ArchiveScan, RecordsCarryTheRepositoryAndTheBranchOfTheArchive) {
  auto r = scan({skill("skills/pdf", "PDF Tools")});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const auto& s = r->front();
  // The key is owner/name, a colon and the directory, while the display name comes from the front
  // matter and not from the folder.
  EXPECT_EQ(s.key, "o/repo:skills/pdf");
  EXPECT_EQ(s.name, "PDF Tools");
  EXPECT_EQ(s.description, "d");
  EXPECT_EQ(s.readme_url, "https://github.com/o/repo/blob/main/skills/pdf/SKILL.md");
  EXPECT_EQ(s.repo_branch, "main");
  // A SKILL.md link whose target is a link the first pass skipped adds nothing.
  EXPECT_EQ(dirs({link("shared/SKILL.md", "/abs"), link("x/SKILL.md", "../shared/SKILL.md")}),
            std::vector<std::string>{});
  // Entry 0 a file at the top: it is the root, so nothing lies under it.
  auto flat =
      scan_repo_archive(make_zip({file("README"), skill("a")}, false), repo_, RepoHostKind::GitHub);
  ASSERT_TRUE(flat);
  // An archive without a top folder is not an error; it just yields no skills.
  EXPECT_TRUE(flat->empty());
}

TEST_F(ArchiveScan, CountsAndBudgets) {
  ScanLimits few;
  // The three files and the top folder make four entries, one over this limit, which is why the
  // error counts 4.
  few.max_entries = 3;
  auto many = scan({file("a"), file("b"), file("c")}, few);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().display(),
            R"({"code":"ARCHIVE_TOO_MANY_ENTRIES","context":{"count":"4","limit":"3"},"suggestion":"checkZipContent"})");
  // A count equal to the limit is still accepted.
  few.max_entries = 4;
  EXPECT_TRUE(scan({file("a"), file("b"), file("c")}, few));

  const std::string md = "---\nname: n\n---\n";  // 16 bytes
  ScanLimits reads;
  // Room for exactly both files, 32 bytes.
  reads.read_bytes = md.size() * 2;
  EXPECT_TRUE(scan({file("a/SKILL.md", md), file("b/SKILL.md", md)}, reads));
  // With 31 bytes the first file leaves 15 and the second needs 16, which shows that the budget is
  // shared by the whole archive and not given to each file.
  reads.read_bytes -= 1;
  auto over = scan({file("a/SKILL.md", md), file("b/SKILL.md", md)}, reads);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().display().find("ARCHIVE_TOO_LARGE"), std::string::npos);

  // A SKILL.md past the cap is read only up to it.
  const std::string long_md = "---\nname: long\n---\n" + std::string(300'000, 'x');
  auto capped = scan({file("big/SKILL.md", long_md)});
  ASSERT_TRUE(capped);
  // The front matter stands at the start, so it survives the cut and the name is still found.
  EXPECT_EQ(capped->front().name, "long");
}

TEST(ScanBudgets, LimitsAtExactlyTheLimitAndOneByteMore) {
  ScanBudget budget;
  // Name and description make 8,388,604 bytes, and the 4 passed beside them bring the total to
  // 8,388,608, exactly 8 MiB.
  SkillMetadata meta{std::string(8'388'600, 'n'), std::string(4, 'd')};
  EXPECT_TRUE(charge_metadata_budget(budget, meta, 4));
  EXPECT_EQ(budget.metadata, 8'388'608u);
  auto one_more = charge_metadata_budget(budget, {}, 1);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().display(),
            R"({"code":"ARCHIVE_TOO_LARGE","context":{"limit_mb":"8"},"suggestion":"checkZipContent"})");
  // A refused charge leaves the budget as it was.
  EXPECT_EQ(budget.metadata, 8'388'608u);

  ScanBudget reads;
  // This is exactly 32 MiB, so the next single byte is refused.
  EXPECT_TRUE(charge_read_budget(reads, 33'554'432));
  auto past = charge_read_budget(reads, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(),
            R"({"code":"ARCHIVE_TOO_LARGE","context":{"limit_mb":"32"},"suggestion":"checkZipContent"})");

  ScanBudget links;
  // The text is 4096 bytes with its two blanks, which are trimmed from the result.
  EXPECT_EQ(*link_target_from_bytes(links, " " + std::string(4094, 'a') + " "),
            std::string(4094, 'a'));
  // A target that is too long or not valid UTF-8 is no error: the call succeeds with no target, so
  // one odd link does not end the scan.
  EXPECT_EQ(*link_target_from_bytes(links, std::string(4097, 'a')), std::nullopt);
  EXPECT_EQ(*link_target_from_bytes(links, "\xff\xfe"), std::nullopt);
  // The bytes are charged as read, before trimming, and also for the two targets that were turned
  // down.
  EXPECT_EQ(links.read, 4096u + 4097u + 2u);
}

TEST(ScanLinks, TargetsAndFollowing) {
  // A target is resolved from the folder that holds the link: "docs" plus "../skills/guide" gives
  // "skills/guide".
  EXPECT_EQ(resolve_link_target("docs/guide", "../skills/guide"), "skills/guide");
  // A backslash counts as a path separator.
  EXPECT_EQ(resolve_link_target("a", "./b\\c"), "b/c");
  EXPECT_EQ(resolve_link_target("top", "../x"), std::nullopt);
  EXPECT_EQ(resolve_link_target("a", "/etc"), std::nullopt);
  // From folder a, ".." ends at the top itself, which is refused as well, since such a link would
  // contain its own source.
  EXPECT_EQ(resolve_link_target("a/b", ".."), std::nullopt);
  const std::map<std::string, std::string> links{{"a", "b"}, {"b", "a"}, {"x", "real"}};
  // a leads to b and b back to a, so following the links has to notice the loop and give up.
  EXPECT_EQ(resolve_through_links("a/SKILL.md", links), std::nullopt);
  // Only the linked part x is replaced; the rest of the path is kept.
  EXPECT_EQ(resolve_through_links("x/s/SKILL.md", links), "real/s/SKILL.md");
  EXPECT_TRUE(is_inside_accepted_dir("a/b/c", {"a"}));
  // Paths are compared by whole folder names, so "ab" does not lie inside "a" although it starts
  // with the same letter.
  EXPECT_FALSE(is_inside_accepted_dir("ab/c", {"a"}));
}

}  // namespace
}  // namespace tallowby::services::skills
