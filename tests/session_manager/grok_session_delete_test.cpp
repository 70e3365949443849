/*
 * Checks the guards around deleting a session folder, given its summary file, the session root and
 * the expected id. A deletion removes the whole parent folder of the summary, so each refusal test
 * also confirms that existing data survives. The checks cover the path as written, the file name,
 * the summary's content, the id, and where the folder really lies once links are followed. The
 * last test covers the error text for a failed removal without touching the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "session_fixture.hpp"
#include "session_manager/providers/grokbuild.hpp"

namespace tallowby::session_manager::providers {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

struct GrokRoots {
  // Must stay above root, whose initializer reads dir; members are initialized in declaration
  // order.
  tallowby::testing::TempDir dir;
  fs::path root = dir.path() / "sessions";
  // Folder name and stored id are separate arguments so that a test can make them disagree.
  fs::path session(const std::string& folder, const std::string& id) const {
    const fs::path f = root / "proj" / folder;
    write_text(f / "summary.json", R"({"info":{"id":")" + id + R"(","cwd":"/w"}})");
    return f / "summary.json";
  }
};

TEST(GrokSessionDelete, EachRefusalKeepsTheFolderAndNamesTheCheck) {
  GrokRoots g;
  const fs::path good = g.session("abc", "abc");
  const fs::path renamed = g.session("other-name", "abc");
  // The id equals the root folder's own name, so an id or name comparison would let it through;
  // what must stop it is that the folder to delete would be the root itself.
  write_text(g.root / "summary.json", R"({"info":{"id":"sessions"}})");
  write_text(g.root / "proj/abc/summary.json.bak", "{}");
  write_text(g.root / "proj/bad/summary.json", "not json");
  struct Case {
    fs::path source;
    std::string id;
    std::string want_prefix;
  };
  // The "elsewhere" file is never created, yet the location error is expected rather than a read
  // error, so the path has to be checked before the file is opened.
  const std::vector<Case> cases = {
      {g.dir.path() / "elsewhere/abc/summary.json", "abc",
       "Grok Build session source is outside the session root: "},
      {g.root / "proj/abc/summary.json.bak", "abc", "Unexpected Grok Build session source: "},
      {g.root / "proj/missing/summary.json", "missing",
       "Failed to read Grok Build session summary: "},
      {g.root / "proj/bad/summary.json", "bad", "Failed to parse Grok Build session summary: "},
      {good, "xyz", "Grok Build session ID mismatch: expected xyz, found abc"},
      {g.root / "summary.json", "sessions",
       "Refusing to delete Grok Build session directory outside its root: "},
      {renamed, "abc", "Grok Build session directory does not match session ID: "},
  };
  for (const auto& c : cases) {
    auto r = delete_grokbuild_session(c.source, g.root, c.id);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_TRUE(r.error().display().starts_with(c.want_prefix)) << r.error().display();
  }
  EXPECT_TRUE(fs::exists(good));
  EXPECT_TRUE(fs::exists(renamed));
  // The same folder that survived the refusals is now deleted with matching arguments, which shows
  // that the setup itself was valid.
  auto ok = delete_grokbuild_session(good, g.root, "abc");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_FALSE(fs::exists(good.parent_path()));
}

TEST(GrokSessionDelete, FolderReachedThroughALinkedAncestorOutsideTheRootIsRefused) {
  GrokRoots g;
  const fs::path outside = g.dir.path() / "precious";
  write_text(outside / "abc/summary.json", R"({"info":{"id":"abc"}})");
  fs::create_directories(g.root);
  // The path looks as if it lies under the root and the id matches the folder, so the refusal
  // depends on resolving the link. Otherwise the real "precious/abc" would be removed.
  fs::create_directory_symlink(outside, g.root / "linked");
  auto r = delete_grokbuild_session(g.root / "linked/abc/summary.json", g.root, "abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with(
      "Refusing to delete Grok Build session directory outside its root: "));
  EXPECT_TRUE(fs::exists(outside / "abc/summary.json"));
}

TEST(GrokSessionDelete, DotDotInTheSourceIsRefused) {
  GrokRoots g;
  const fs::path outside = g.dir.path() / "abc";
  write_text(outside / "summary.json", R"({"info":{"id":"abc"}})");
  fs::create_directories(g.root / "proj");
  // The text starts with the root, but the two ".." steps climb from sessions/proj to the temp
  // folder, so the target is the "abc" beside the root. Its id and name match, leaving the
  // location as the reason to refuse.
  auto r = delete_grokbuild_session(g.root / "proj/../../abc/summary.json", g.root, "abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with(
      "Grok Build session source is outside the session root: "));
  EXPECT_TRUE(fs::exists(outside / "summary.json"));
}

TEST(GrokSessionDelete, ARemovalFailureNamesTheFolderAndTheSystemMessage) {
  // The byte 0xff is legal in a POSIX file name but is not UTF-8; the message must show U+FFFD in
  // its place.
  const fs::path dir = fs::path("/s/proj") / std::string("ab\xff");
  const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
  EXPECT_EQ(grok_session_dir_removal_error(dir, busy),
            "Failed to delete Grok Build session directory /s/proj/ab\uFFFD: " + busy.message());
  // An error code of zero means success and gives no message.
  EXPECT_EQ(grok_session_dir_removal_error(dir, std::error_code()), std::nullopt);
}

}  // namespace
}  // namespace tallowby::session_manager::providers
