// The walker and the removal routine every session reader uses on the tools' folders.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "session_fixture.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Folders are recognised by what they resolve to, so elsewhere is read once though two links lead
// to it. Links to files get no such treatment: alias.jsonl is listed next to one.jsonl, its own
// target.
TEST(SessionWalk, LinkCyclesEndAndLinkedFoldersAreReadOnce) {
  tallowby::testing::TempDir dir;
  const auto root = dir.path() / "sessions";
  write_text(root / "a/one.jsonl", "{}");
  write_text(dir.path() / "elsewhere/two.jsonl", "{}");
  // The target is relative to the link's folder, so it leads from a back to sessions and closes a
  // cycle.
  fs::create_directory_symlink("..", root / "a/loop");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "a/linked-again");
  // A link to nothing is passed over and does not mark the scan incomplete.
  fs::create_symlink(dir.path() / "missing", root / "dangling");
  fs::create_symlink(root / "a/one.jsonl", root / "alias.jsonl");
  bool incomplete = false;
  std::vector<Path> files;
  collect_files_recursive(
      root, incomplete, [](const Path& p) { return p.extension() == ".jsonl"; }, files);
  EXPECT_FALSE(incomplete);
  std::vector<std::string> names;
  for (const auto& f : files) {
    names.push_back(f.filename().string());
  }
  // Listing order depends on the file system, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias.jsonl", "one.jsonl", "two.jsonl"}));
  std::vector<Path> none;
  // A root that does not exist gives no files and is not a failed read, so incomplete stays false.
  collect_files_recursive(
      dir.path() / "absent", incomplete, [](const Path&) { return true; }, none);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(incomplete);
}

// Folders are listed ahead of the walk on other threads; the answer is still the walk's own
// order: a folder's files together, in its listing order, before the files of its subfolders.
TEST(SessionWalk, WideTreesKeepTheWalkOrder) {
  tallowby::testing::TempDir dir;
  const auto root = dir.path() / "sessions";
  std::size_t total = 0;
  for (int a = 0; a < 6; ++a) {
    const auto day = root / ("d" + std::to_string(a));
    for (int f = 0; f < 5; ++f) {
      write_text(day / ("f" + std::to_string(f) + ".jsonl"), "{}");
      write_text(day / ("sub" + std::to_string(a)) / ("g" + std::to_string(f) + ".jsonl"), "{}");
      // Six folders with 5 files and 5 more in a subfolder make 60; top.jsonl brings the total to
      // 61.
      total += 2;
    }
  }
  write_text(root / "top.jsonl", "{}");
  ++total;
  // A second way into d0. Its files must still appear once, so total does not grow.
  fs::create_directory_symlink(root / "d0", root / "d1/again");
  bool incomplete = false;
  std::vector<Path> files;
  collect_files_recursive(
      root, incomplete, [](const Path& p) { return p.extension() == ".jsonl"; }, files);
  EXPECT_FALSE(incomplete);
  ASSERT_EQ(files.size(), total);
  EXPECT_EQ(files.front(), root / "top.jsonl");
  std::vector<Path> folders;  // in the order their files appear
  for (const auto& f : files) {
    // A folder is added whenever the parent changes from one file to the next. If its files were
    // split up it would appear twice, and the set below would be smaller than the list.
    if (folders.empty() || folders.back() != f.parent_path()) {
      folders.push_back(f.parent_path());
    }
  }
  std::set<Path> distinct(folders.begin(), folders.end());
  EXPECT_EQ(distinct.size(), folders.size()) << "a folder's files are not together";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::vector<Path> listed;  // the folder's own listing order
    // Relies on an unchanged folder being listed in the same order twice. The folder was taken
    // from a found file, so listed holds at least one entry for front().
    for (const auto& e : fs::directory_iterator(folders[i])) {
      if (e.path().extension() == ".jsonl") {
        listed.push_back(e.path());
      }
    }
    const auto at = std::find(files.begin(), files.end(), listed.front());
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), at)) << folders[i];
    if (folders[i].filename().string().starts_with("sub")) {  // right after its parent
      ASSERT_GT(i, 0u);
      EXPECT_EQ(folders[i - 1], folders[i].parent_path());
    }
  }
}

TEST(SessionWalk, UnreadableFolderMarksTheScanIncomplete) {
  tallowby::testing::TempDir dir;
  write_text(dir.path() / "locked/x.jsonl", "{}");
  // The child below runs under another user id and must still be able to open this folder.
  // Otherwise the scan would fail here and not at locked.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::group_exec);
  fs::permissions(dir.path() / "locked", fs::perms::none);
  const auto walk = [&] {
    bool incomplete = false;
    std::vector<Path> files;
    collect_files_recursive(
        dir.path(), incomplete, [](const Path&) { return true; }, files);
    return incomplete;
  };
  bool incomplete = false;
  if (::geteuid() == 0) {
    // Root reads every folder, so the walk runs in a child that has given root up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code: 0 for an incomplete scan, 1 for a complete one, 2 if it
    // could not change ids. It leaves through _exit, so neither destructors nor exit handlers run
    // on its copy of the parent's state.
    if (child == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
      ::_exit(!dropped ? 2 : (walk() ? 0 : 1));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not give root up";
    incomplete = WEXITSTATUS(status) == 0;
  } else {
    incomplete = walk();
  }
  // Access is restored so that an ordinary user can empty the folder when the temporary directory
  // is cleaned up.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  EXPECT_TRUE(incomplete);
}

TEST(SessionRemoval, LinksAreRemovedNeverFollowed) {
  tallowby::testing::TempDir dir;
  const auto outside = dir.path() / "outside";
  write_text(outside / "keep.txt", "keep");
  const auto folder = dir.path() / "sidecar";
  write_text(folder / "sub/file.txt", "x");
  // The link lies one level down, so the check covers the recursion as well as the top folder.
  fs::create_directory_symlink(outside, folder / "sub/link");
  fs::create_symlink(outside / "keep.txt", folder / "file-link");
  // A false result means that no error occurred.
  EXPECT_FALSE(remove_path_no_follow(folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  // A link given itself goes, its target stays; a missing path is no error.
  fs::create_directory_symlink(outside, dir.path() / "top-link");
  EXPECT_FALSE(remove_path_no_follow(dir.path() / "top-link"));
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "top-link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_FALSE(remove_path_no_follow(dir.path() / "never-there"));
}

}  // namespace
}  // namespace tallowby::session_manager::providers
