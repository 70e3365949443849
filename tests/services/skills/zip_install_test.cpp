// Zip installs from archives built here with libzip: names that would leave the extraction
// folder, links inside, outside, missing, to an ancestor and too long, the entry count, the size
// budget (a deflated bomb, the per-file minimum and new folder levels), install names, skips, and
// a store folder nobody owns kept as a backup before it is replaced.

#include "services/skills/zip_install.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "services/skills/archive.hpp"
#include "services/skills/backup.hpp"
#include "services/skills/steps.hpp"
#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"
#include "skills_fixture.hpp"

namespace tallowby::services::skills::testing {
namespace {

// For a link, `data` holds the link's target as text. `deflate` has no effect on a folder entry.
struct Entry {
  std::string name;
  std::string data;
  enum Kind { File, Dir, Link } kind = File;
  bool deflate = false;
};

// Problems are reported with ADD_FAILURE because the fatal gtest macros cannot be used in a
// function that returns a value. The path comes back even then, so the calling test goes on with
// an incomplete or absent archive but is already marked as failed.
fs::path build_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    ADD_FAILURE() << "zip_open " << err;
    return path;
  }
  // libzip copies nothing until zip_close: keep the bytes alive until then.
  std::vector<std::string> keep;
  // The reserve is required, not a speed-up: a short string keeps its bytes inside the string
  // object, so a reallocation would move them and leave libzip with a dangling pointer.
  keep.reserve(entries.size());
  for (const Entry& e : entries) {
    zip_int64_t idx = -1;
    if (e.kind == Entry::Dir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      keep.push_back(e.data);
      // The final 0 tells libzip not to free the buffer, which belongs to `keep`.
      zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx >= 0) {
        // Without `deflate` the data is stored as it is, so the archive is about as large as its
        // contents; the bomb case needs real compression.
        zip_set_file_compression(z, idx, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      }
    }
    if (idx < 0) {
      ADD_FAILURE() << "adding " << e.name << ": " << zip_strerror(z);
      continue;
    }
    if (e.kind == Entry::Link) {
      // A zip entry made on Unix keeps its file mode in the upper 16 bits of the external
      // attributes. This mode marks a symbolic link, and without it the entry would be an ordinary
      // file containing the target's text.
      zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
  }
  // The archive is written only here. A failed close leaves the handle open, so it has to be
  // discarded to release it.
  if (zip_close(z) != 0) {
    ADD_FAILURE() << "zip_close: " << zip_strerror(z);
    zip_discard(z);
  }
  return path;
}

const std::string kSkillMd = "---\nname: demo\ndescription: a demo\n---\nbody";

class ZipInstall : public SkillsTest {
 protected:
  fs::path zip(const std::string& file, const std::vector<Entry>& entries) {
    return build_zip(home_.path() / file, entries);
  }
  // Extracts with `limits` into a fresh folder; the folder, or the error text.
  std::pair<fs::path, std::string> extract(const fs::path& z, const ArchiveLimits& limits,
                                           ArchiveFlavour flavour = ArchiveFlavour::ZipInstall) {
    // When the archive does not open, the returned folder is empty and only the text counts. When
    // extraction fails, the folder is returned along with the error.
    auto archive = ZipArchive::open(z);
    if (!archive) {
      return {{}, archive.error().display()};
    }
    // The random suffix lets one test extract several times without finding files from an earlier
    // round.
    const fs::path dest = home_.path() / ("out" + random_alnum(4));
    fs::create_directories(dest);
    auto st = extract_archive(*archive, dest, flavour, limits);
    return {dest, st ? std::string() : st.error().display()};
  }
};

TEST_F(ZipInstall, EntriesThatWouldLeaveTheFolderAreSkippedAndLinksBecomeCopiesInside) {
  // "a/../b" would end up inside the folder, yet it is skipped like the names that really leave
  // it. Link targets are resolved from the link's own folder: "../shared" seen from "skill" is
  // "shared", while ".." is the extraction folder itself, which contains the link, so copying it
  // would copy the folder into itself.
  const fs::path z = zip("names.zip", {
                                          {"../evil", "x"},
                                          {"/abs", "x"},
                                          {"a/../../x", "x"},
                                          {"a/../b", "x"},
                                          {"skill/SKILL.md", kSkillMd},
                                          {"shared/", "", Entry::Dir},
                                          {"shared/info.txt", "shared info"},
                                          {"skill/docs", "../shared", Entry::Link},
                                          {"skill/out", "../../../etc", Entry::Link},
                                          {"skill/missing", "../nothing", Entry::Link},
                                          {"skill/up", "..", Entry::Link},
                                          {"skill/long", std::string(5000, 'a'), Entry::Link},
                                      });
  auto [dest, error] = extract(z, ArchiveLimits{});
  // Skipped entries are not an error; the rest of the archive is still extracted.
  ASSERT_EQ(error, "");
  EXPECT_FALSE(fs::exists(dest.parent_path() / "evil"));
  EXPECT_FALSE(fs::exists(dest / "b"));
  EXPECT_FALSE(fs::exists(dest / "x"));
  EXPECT_EQ(tallowby::testing::read_file(dest / "skill" / "docs" / "info.txt"), "shared info");
  // The content arrives as a real folder, so it no longer depends on "shared" staying where it
  // was.
  EXPECT_FALSE(is_dir_link(dest / "skill" / "docs"));
  for (const char* skipped : {"out", "missing", "up", "long"}) {
    EXPECT_FALSE(exists_or_link(dest / "skill" / skipped)) << skipped;
  }
}

TEST_F(ZipInstall, LimitsOnEntriesAndBytesRefuseTheArchive) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    ArchiveLimits limits;
    std::string error;
  };
  // The budget is 65536 bytes, less than one MiB, which is why the expected message gives the
  // limit as "0".
  const ArchiveLimits small{.max_entries = 30000, .budget_bytes = 64 * 1024};
  const std::string too_large =
      R"({"code":"ARCHIVE_TOO_LARGE","context":{"limit_mb":"0"},"suggestion":"checkZipContent"})";
  // The bomb unpacks to 204800 bytes but is tiny when deflated, so the budget has to count
  // unpacked bytes. In "new folder levels", 17 nested folders hold one empty file, so the folders
  // themselves must be charged. The last case unpacks to 40960 bytes and fits.
  std::vector<Case> cases = {
      {"empty", {}, {}, R"({"code":"EMPTY_ARCHIVE","context":{},"suggestion":"checkZipContent"})"},
      {"bomb", {{"SKILL.md", std::string(200 * 1024, '\0'), Entry::File, true}}, small, too_large},
      {"minimum per file",
       [] {
         // Seventeen empty files contain no bytes, so only a minimum charge per file can exceed
         // the budget. It has to be more than 3855 bytes, since 17 times 3855 is 65535.
         std::vector<Entry> v;
         for (int i = 0; i < 17; ++i) {
           v.push_back({fmt::format("f{}", i), ""});
         }
         return v;
       }(),
       small, too_large},
      {"new folder levels", {{"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/SKILL.md", ""}}, small, too_large},
      {"within the budget",
       {{"SKILL.md", std::string(40 * 1024, 'a'), Entry::File, true}},
       small,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [dest, error] = extract(zip(c.label + ".zip", c.entries), c.limits);
    if (c.label == "empty") {
      // libzip writes no file for an archive without entries; build one by hand.
      const fs::path z = home_.path() / "empty.zip";
      // A zip without entries is just its end record: the four signature bytes and 18 zero bytes,
      // 22 in all. The explicit length 4 keeps exactly the signature.
      write_text(z, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
      // Replaces the result of the first attempt, which had no file to open.
      std::tie(dest, error) = extract(z, c.limits);
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(ZipInstall, ThirtyThousandEntriesPassAndOneMoreIsRefused) {
  std::vector<Entry> entries = {{"SKILL.md", kSkillMd}};
  // Skipped names keep the extraction cheap; they still count as entries.
  for (int i = 1; i < 30000; ++i) {
    // The loop adds 29999 names to the one real entry, which makes exactly 30000.
    entries.push_back({fmt::format("../skip{}", i), ""});
  }
  EXPECT_EQ(extract(zip("ok.zip", entries), {}).second, "");
  entries.push_back({"../one-more", ""});
  // The count includes names that would be skipped, so the archive is refused at 30001 although
  // only one file would have been written.
  EXPECT_EQ(extract(zip("over.zip", entries), {}).second,
            R"({"code":"ARCHIVE_TOO_MANY_ENTRIES","context":{"count":"30001","limit":"30000"},)"
            R"("suggestion":"checkZipContent"})");
}

TEST_F(ZipInstall, TheDownloadFlavourKeepsOnlyTheTopFolderWithoutIt) {
  const fs::path z =
      zip("repo.zip",
          {{"repo-main/", "", Entry::Dir}, {"repo-main/SKILL.md", kSkillMd}, {"other/x", "x"}});
  // In this flavour the top folder's name is dropped, so "repo-main/SKILL.md" lands directly in
  // `dest`, and "other/x", which lies outside that folder, is left out.
  auto [dest, error] = extract(z, {}, ArchiveFlavour::RepoDownload);
  ASSERT_EQ(error, "");
  EXPECT_TRUE(fs::exists(dest / "SKILL.md"));
  EXPECT_FALSE(fs::exists(dest / "other"));
  EXPECT_FALSE(fs::exists(dest / "repo-main"));
  auto job = extract_downloaded_archive(z);
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_TRUE(fs::exists(job->path() / "SKILL.md"));
  // A web page saved in place of the archive. The suggestion in the error points to the repository
  // address, unlike the other archive errors here, which point to the zip's content.
  write_text(home_.path() / "page.html", "<html>not found</html>");
  auto invalid = ZipArchive::open_downloaded(home_.path() / "page.html");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(),
            R"({"code":"ARCHIVE_INVALID","context":{},"suggestion":"checkRepoUrl"})");
}

TEST(ExtractionBudget, TheRealLimitIs512MiB) {
  ExtractionBudget budget;
  EXPECT_EQ(budget.limits.budget_bytes, 536870912u);
  // The two charges add up to exactly 536870912 and both pass, so the limit itself is still
  // allowed.
  EXPECT_TRUE(charge_extraction_budget(budget, 536870912u - 10));
  EXPECT_TRUE(charge_extraction_budget(budget, 10));
  auto over = charge_extraction_budget(budget, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(
      over.error().display(),
      R"({"code":"ARCHIVE_TOO_LARGE","context":{"limit_mb":"512"},"suggestion":"checkZipContent"})");
  // A refused charge is not added to the total.
  EXPECT_EQ(budget.total, 536870912u);
  // Added to the current total, this amount would wrap around to 536870911, just under the limit.
  // The check must therefore not rely on a plain sum.
  EXPECT_FALSE(charge_extraction_budget(budget, UINT64_MAX));
}

TEST_F(ZipInstall, InstallsEachSkillFolderLinkedIntoTheCurrentToolAndSkipsTakenNames) {
  const fs::path z = zip("pack.zip", {{"demo/SKILL.md", kSkillMd},
                                      {"demo/ref.txt", "ref"},
                                      {"Second/SKILL.md", "no front matter"}});
  auto result = install_from_zip(env(), z, AppType::Claude);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->installed.size(), 2u);
  auto demo = row("local:demo");
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->description, "a demo");
  EXPECT_TRUE(demo->content_hash);
  // Without front matter the folder's name serves as the display name too.
  EXPECT_EQ(row("local:Second")->name, "Second");
  EXPECT_TRUE(is_dir_link(tool_dir(AppType::Claude) / "demo"));
  EXPECT_TRUE(fs::equivalent(tool_dir(AppType::Claude) / "demo", store() / "demo"));
  EXPECT_TRUE(row("local:demo")->apps.claude);

  // The same archive again: both folders already have rows, so nothing is installed and each skip
  // names the row that holds the directory.
  auto again = install_from_zip(env(), z, AppType::Claude);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->installed.empty());
  ASSERT_EQ(again->skipped.size(), 2u);
  for (const auto& skipped : again->skipped) {
    EXPECT_EQ(skipped.existing_id, "local:" + skipped.directory);
  }
}

TEST_F(ZipInstall, InstallNamesComeFromTheFolderOrTheZipsStemNeverTheFrontMatter) {
  struct Case {
    const char* zip_name;
    const char* entry;
    const char* directory;
    const char* name;
  };
  // The front matter says "zz" in every case and becomes only the display name. A SKILL.md at the
  // top of the archive takes the zip's stem, one in a folder takes the folder's name, and a folder
  // called " " is blank, so the stem is used again.
  const Case cases[] = {
      {"myskill.zip", "SKILL.md", "myskill", "zz"},
      {"pack.zip", "tools/SKILL.md", "tools", "zz"},
      {"fallback.zip", " /SKILL.md", "fallback", "zz"},
  };
  for (const Case& c : cases) {
    auto installed = install_from_zip(env(), zip(c.zip_name, {{c.entry, "---\nname: zz\n---\n"}}),
                                      AppType::Codex);
    ASSERT_TRUE(installed) << c.zip_name << ": " << installed.error().display();
    ASSERT_EQ(installed->installed.size(), 1u) << c.zip_name;
    EXPECT_EQ(installed->installed[0].directory, c.directory) << c.zip_name;
    EXPECT_EQ(installed->installed[0].id, std::string("local:") + c.directory) << c.zip_name;
    EXPECT_EQ(installed->installed[0].name, c.name) << c.zip_name;
    EXPECT_TRUE(fs::is_regular_file(store() / c.directory / "SKILL.md")) << c.zip_name;
  }
  // No folder may be created under the front matter's name.
  EXPECT_FALSE(fs::exists(store() / "zz"));

  auto stem = install_from_zip(env(), zip("stem.zip", {{"SKILL.md", "plain"}}), AppType::Codex);
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->installed.at(0).directory, "stem");

  // A file called just ".zip" has no extension for the path library, so its stem is ".zip" and not
  // empty. Neither that nor the name in the front matter is accepted as a directory.
  const fs::path hidden = zip(".zip", {{"SKILL.md", "---\nname: .hidden\n---\n"}});
  auto refused = install_from_zip(env(), hidden, AppType::Codex);
  ASSERT_FALSE(refused);
  // The doubled braces are fmt's escape for the literal braces of the JSON.
  EXPECT_EQ(refused.error().display(),
            fmt::format(R"({{"code":"INVALID_SKILL_DIRECTORY","context":{{"zip":"{}"}},)"
                        R"("suggestion":"checkZipContent"}})",
                        hidden.string()));

  auto none = install_from_zip(env(), zip("none.zip", {{"readme.txt", "x"}}), AppType::Codex);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            R"({"code":"NO_SKILLS_IN_ZIP","context":{},"suggestion":"checkZipContent"})");
  // A file that cannot be opened gives plain text with its path, not one of the JSON codes.
  EXPECT_EQ(install_from_zip(env(), home_.path() / "absent.zip", AppType::Codex).error().display(),
            fmt::format("Failed to open ZIP file: {}", (home_.path() / "absent.zip").string()));
}

TEST_F(ZipInstall, AStoreFolderNobodyOwnsIsBackedUpBeforeItIsReplaced) {
  // Another agent tool's skill in the store, with no row of ours.
  write_text(store() / "demo" / "SKILL.md", "---\nname: theirs\n---\n");
  write_text(store() / "demo" / "their-file.txt", "precious");
  auto result =
      install_from_zip(env(), zip("pack.zip", {{"demo/SKILL.md", kSkillMd}}), AppType::Claude);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(fs::exists(store() / "demo" / "their-file.txt"));
  auto backups = list_skill_backups();
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 1u);
  // The old folder had no row, so the backup's record takes the "local:" id from the folder name
  // and the display name from the folder's own front matter.
  EXPECT_EQ(backups->at(0).skill.id, "local:demo");
  EXPECT_EQ(backups->at(0).skill.name, "theirs");
  EXPECT_EQ(tallowby::testing::read_file(fs::path(backups->at(0).backup_path) / "skill" /
                                         "their-file.txt"),
            "precious");
}

// The user's own folder in a tool, under the name of a skill being installed or turned on: it
// goes into the skill backups (named in the answer), never away, and the restore command
// brings it back once the installed skill is gone.
TEST_F(ZipInstall, TheUsersOwnFolderInAToolIsMovedAsideRestorablyAndReported) {
  const fs::path own = tool_dir(AppType::Claude) / "pdf";
  write_text(own / "SKILL.md", "---\nname: my pdf\n---\nmine");
  write_text(own / "notes.md", "my notes");
  const fs::path z = zip("pdf.zip", {{"pdf/SKILL.md", "---\nname: pdf\n---\nzip"}});
  auto installed = install_from_zip(env(), z, AppType::Claude);
  ASSERT_TRUE(installed) << installed.error().display();
  ASSERT_EQ(installed->moved_aside.size(), 1u);
  // Keeps the backup's id and path at hand, as the restore at the end of the test needs them.
  const models::SkillMovedAside moved = installed->moved_aside[0];
  EXPECT_EQ(moved.app, "claude");
  EXPECT_EQ(moved.path, own.string());
  EXPECT_EQ(tallowby::testing::read_file(fs::path(moved.backup_path) / "skill" / "notes.md"),
            "my notes");
  // The answer's JSON uses the camel-case key, so renaming it would break whoever reads that
  // field.
  EXPECT_NE(models::to_value(*installed).dump().find("\"movedAside\""), std::string::npos);
  EXPECT_EQ(tree(own), tree(store() / "pdf"));  // a copy, where a real folder stood

  // The same for a toggle into another tool holding its own folder of that name.
  const fs::path codex_own = tool_dir(AppType::Codex) / "pdf";
  write_text(codex_own / "keep.txt", "codex notes");
  MovedAside toggled;
  // Folders moved aside by a toggle are reported through the last argument, not in the return
  // value.
  ASSERT_TRUE(toggle_skill_for_app(env(), "local:pdf", AppType::Codex, true, &toggled));
  ASSERT_EQ(toggled.size(), 1u);
  EXPECT_EQ(tallowby::testing::read_file(fs::path(toggled[0].backup_path) / "skill" / "keep.txt"),
            "codex notes");

  // Restorable with the backup commands once the installed skill is uninstalled.
  ASSERT_TRUE(toggle_skill_for_app(env(), "local:pdf", AppType::Codex, false));
  // The skill has to go first, because the restore puts the user's folder back under the same
  // name, "pdf".
  ASSERT_TRUE(uninstall_skill(env(), "local:pdf"));
  auto restored = restore_skill_from_backup(env(), moved.backup_id, AppType::Claude);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->name, "my pdf");
  // The restore with Claude as the tool makes the user's notes readable at the original path
  // again.
  EXPECT_EQ(tallowby::testing::read_file(own / "notes.md"), "my notes");
}

TEST_F(ZipInstall, ARefusedArchiveLeavesTheStoreAsItWas) {
  make_store_skill("keep");
  const std::string before = tree(store());
  // Only the byte budget is lowered; the entry limit keeps its default. The 20000-byte file is
  // over 8192, so the refusal comes from its size.
  const ArchiveLimits tiny{.budget_bytes = 8192};
  auto refused = install_from_zip(
      env(), zip("big.zip", {{"demo/SKILL.md", std::string(20000, 'a')}}), AppType::Claude, tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(tree(store()), before);
}

}  // namespace
}  // namespace tallowby::services::skills::testing
