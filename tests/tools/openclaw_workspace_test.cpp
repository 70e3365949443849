// OpenClaw's workspace rules: the two name validators, the daily-note listing and search with
// their snippets, and the writes that create the folders on first use.

#include "tools/openclaw/workspace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/scoped_temp_home.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::tools::openclaw {
namespace {

using tallowby::testing::put_file;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// Keeps the order of the entries, so one comparison checks both which files came back and how they
// are sorted.
std::vector<std::string> names_of(const auto& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.filename);
  }
  return out;
}

TEST(WorkspaceNames, OnlyTheNineFilesAndDailyNames) {
  for (std::string_view ok : {"AGENTS.md", "SOUL.md", "BOOT.md", "HEARTBEAT.md"}) {
    EXPECT_TRUE(validate_workspace_filename(ok)) << ok;
  }
  // Matching is exact: other letter case, a leading path and the empty name are refused. The error
  // repeats the name as it was given.
  for (std::string_view bad : {"agents.md", "AGENTS.MD", "notes.md", "../AGENTS.md", ""}) {
    auto st = validate_workspace_filename(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().display(),
              std::string("Invalid workspace filename: ") + std::string(bad) +
                  ". Allowed: AGENTS.md, SOUL.md, USER.md, IDENTITY.md, TOOLS.md, MEMORY.md, "
                  "HEARTBEAT.md, BOOTSTRAP.md, BOOT.md");
  }
  // Any decimal digit counts (here Arabic-Indic ones); the date itself is not checked.
  for (std::string_view ok : {"2024-01-05.md", "2024-13-45.md", "٢٠٢٤-٠١-٠٥.md"}) {
    EXPECT_TRUE(validate_daily_memory_filename(ok)) << ok;
  }
  // Each part needs its full width (2024-1-5 is too short), and the lower-case .md must end the
  // name.
  for (std::string_view bad :
       {"2024-1-5.md", "2024-01-05.txt", "2024-01-05.md.bak", "../x.md", "2024-01-05.MD"}) {
    auto st = validate_daily_memory_filename(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().display(), std::string("Invalid daily memory filename: ") +
                                        std::string(bad) + ". Expected: YYYY-MM-DD.md");
  }
}

class MemoryFolder : public ::testing::Test {
 protected:
  // Gives the path without creating the folder, so a test can start with the folder missing;
  // put_file or create_directories brings it into being.
  fs::path memory() const { return dir_.path() / "memory"; }
  TempDir dir_;
};

TEST_F(MemoryFolder, ListingTakesRegularMarkdownFilesNewestFirst) {
  // A missing folder is a successful, empty listing, and listing must not create the folder as a
  // side effect.
  auto none = list_daily_memory_files(memory());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(memory()));

  put_file(memory() / "2024-05-01.md", std::string(10240, 'a'));
  put_file(memory() / "2024-05-03.md", std::string(50, 'b'));
  // The name is not a date, yet the listing takes it: validate_daily_memory_filename's pattern is
  // not applied here.
  put_file(memory() / "notes.md", "\xFF\xFE not text");
  put_file(memory() / "readme.txt", "x");
  put_file(memory() / "x.md.md", "twice");
  // The folder and the link both end in .md, so only their type can keep them out of the list. The
  // link points at a regular file, so a check that followed links would wrongly let it in.
  fs::create_directories(memory() / "2024-05-02.md");
  ASSERT_EQ(::symlink((memory() / "notes.md").c_str(), (memory() / "link.md").c_str()), 0);

  auto list = list_daily_memory_files(memory());
  ASSERT_TRUE(list) << list.error().display();
  // The expected order is also descending by name: x, then n, then the digits, with 05-03 ahead of
  // 05-01.
  EXPECT_EQ(names_of(*list), (std::vector<std::string>{"x.md.md", "notes.md", "2024-05-03.md",
                                                       "2024-05-01.md"}));
  // No .md is left in the date: x.md.md gives "x", not "x.md".
  EXPECT_EQ((*list)[0].date, "x");
  EXPECT_EQ((*list)[1].date, "notes");
  EXPECT_EQ((*list)[1].preview, "");  // not UTF-8, still listed
  EXPECT_EQ((*list)[2].preview.size(), 50u);
  // The preview stops at 200 characters of the 10240 in the file, while size_bytes reports the
  // whole file.
  EXPECT_EQ((*list)[3].preview, std::string(200, 'a'));
  EXPECT_EQ((*list)[3].size_bytes, 10240u);
  EXPECT_GT((*list)[3].modified_at, 0);
  // A find result of 0 means the JSON text starts this way, which fixes the key order: filename
  // first, then date.
  EXPECT_EQ(json::dump_compact((*list)[2].to_json()).find(R"({"filename":"2024-05-03.md","date")"),
            0u);
}

TEST_F(MemoryFolder, SearchCountsMatchesAndCutsSnippets) {
  EXPECT_TRUE(search_daily_memory_files(memory(), "x")->empty());  // no folder
  put_file(memory() / "2024-01-02.md", "We had a Meeting. meeting again; MEETING.");
  put_file(memory() / "2024-01-10.md", "nothing of note here");
  put_file(memory() / "2024-02-01.md", "quiet");
  put_file(memory() / "2024-01-20.md", "\xFF broken");
  fs::create_directories(memory() / "x.md");

  // An empty query finds nothing, even with files present; it must not act as a match for every
  // file.
  EXPECT_TRUE(search_daily_memory_files(memory(), "")->empty());

  // Case is ignored on both sides, so Meeting, meeting and MEETING count as three matches in one
  // entry. The text is 41 bytes long, so the snippet is all of it, in its original case.
  auto met = search_daily_memory_files(memory(), "MeeTing");
  ASSERT_TRUE(met) << met.error().display();
  ASSERT_EQ(met->size(), 1u);
  EXPECT_EQ((*met)[0].match_count, 3u);
  EXPECT_EQ((*met)[0].snippet, "We had a Meeting. meeting again; MEETING.");

  // By date only: every January file, newest first, the snippet from the start of the text
  // (empty for the file that is not UTF-8).
  auto january = search_daily_memory_files(memory(), "2024-01");
  ASSERT_TRUE(january);
  EXPECT_EQ(names_of(*january),
            (std::vector<std::string>{"2024-01-20.md", "2024-01-10.md", "2024-01-02.md"}));
  EXPECT_EQ((*january)[0].snippet, "");
  // The count covers hits in the text, not in the name, so a file found by its date alone has 0.
  EXPECT_EQ((*january)[0].match_count, 0u);
  EXPECT_EQ((*january)[1].snippet, "nothing of note here");
}

TEST(MemorySnippet, CutsAroundTheFirstMatch) {
  // The match is at byte 30, with fewer than 50 bytes before it and little after it, so the whole
  // text comes back without dots.
  const std::string near_start = std::string(30, 'a') + "HIT" + std::string(10, 'b');
  EXPECT_EQ(memory_snippet(near_start, 30), near_start);

  const std::string text = std::string(500, 'a') + "HIT" + std::string(1497, 'b');
  // The window runs from 50 bytes before the match to 70 bytes after its start: 450 to 570 here.
  // That gives 50 a's, the 3 bytes of HIT and 67 b's, with dots on both sides because text was cut
  // at both ends.
  const std::string cut = memory_snippet(text, 500);
  EXPECT_EQ(cut, "..." + std::string(50, 'a') + "HIT" + std::string(67, 'b') + "...");

  // Cuts never split a character: the start moves back, the end forward.
  const std::string wide =
      "x" + std::string("é") + std::string(49, 'a') + "HIT" + std::string(66, 'b') + "é" + "z";
  // The é takes two bytes, at 1-2 and again at 121-122, and HIT starts at 52. The raw window 2 to
  // 122 would split both, so it widens to 1 and 123. The x and the z stay outside, which is why
  // both ends get dots.
  const std::string wide_cut = memory_snippet(wide, 52);
  EXPECT_EQ(wide_cut, "...é" + std::string(49, 'a') + "HIT" + std::string(66, 'b') + "é...");

  // Without a match: 120 bytes to a character boundary and "..." when there is more.
  EXPECT_EQ(memory_snippet(std::string(120, 'x'), std::nullopt), std::string(120, 'x'));
  // The é sits at bytes 119-120, so a cut at 120 would split it; the cut moves on to 121 and
  // "tail" is dropped.
  const std::string long_text = std::string(119, 'x') + "é" + "tail";
  EXPECT_EQ(memory_snippet(long_text, std::nullopt), std::string(119, 'x') + "é...");
}

TEST(WorkspaceWrites, FirstWriteCreatesTheFoldersAndReplacesWhole) {
  TempDir home;
  // The home is redirected first and the settings cell reset after it, before the first
  // workspace_dir() call, so the paths resolve inside the temporary folder. The reset at the end
  // keeps this test's settings from reaching later ones.
  ScopedEnv env("TALLOWBY_TEST_HOME", home.path().string());
  settings::testing::reset_settings_cell();
  EXPECT_EQ(workspace_dir(), home.path() / ".openclaw" / "workspace");
  // A missing file is a success holding nullopt, which callers can tell apart from a read that
  // failed.
  EXPECT_EQ(read_workspace_text(workspace_dir() / "AGENTS.md", "workspace file", "AGENTS.md")
                .value(),
            std::nullopt);

  // Neither the workspace nor its memory folder exists yet, so this write has to create the whole
  // chain.
  ASSERT_TRUE(write_workspace_text(memory_dir(), "2024-01-05.md", "first", "memory",
                                   "daily memory file"));
  ASSERT_TRUE(write_workspace_text(memory_dir(), "2024-01-05.md", "second", "memory",
                                   "daily memory file"));
  EXPECT_EQ(read_file(memory_dir() / "2024-01-05.md"), "second");

  // A folder in the file's place does exist, so it must be reported as a failed read and not pass
  // for a missing file.
  fs::create_directories(workspace_dir() / "SOUL.md");
  auto folder = read_workspace_text(workspace_dir() / "SOUL.md", "workspace file", "SOUL.md");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().display().starts_with("Failed to read workspace file SOUL.md: "))
      << folder.error().display();

  // A regular file stands where a parent folder is needed, so the write fails while creating the
  // folder, before any file is written. The message takes its wording from the "workspace" label.
  put_file(home.path() / "plain", "x");
  auto blocked = write_workspace_text(home.path() / "plain" / "ws", "AGENTS.md", "x", "workspace",
                                      "workspace file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().display().starts_with("Failed to create workspace directory: "))
      << blocked.error().display();
  settings::testing::reset_settings_cell();
}

}  // namespace
}  // namespace tallowby::tools::openclaw
