/*
 * Exercises the live-file engine: planning an edit, staging its bytes, backing a file up before
 * its first write, finding the home folder and locking by key. An edit pairs a path with a
 * transform from the current bytes to the wanted ones, where nullopt stands for "no file";
 * planning runs the transform, and staging puts the result into a temporary file beside the
 * target. The file tests each work in a TempDir of their own. The home folder test changes the
 * process environment and restores it, and the lock test needs further threads because the lock
 * treats its own holder differently.
 */
#include "live/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace tallowby::live {
namespace {

namespace stdfs = std::filesystem;

// The process id and a random number keep parallel runs apart. Removal uses the error_code form,
// because a destructor must not throw.
struct TempDir {
  TempDir() {
    path = stdfs::temp_directory_path() / ("engine-test-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(std::random_device{}()));
    stdfs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  stdfs::path path;
};

// The stream is a temporary, so it is flushed and closed before the function returns and the
// engine can read the file at once.
void write(const stdfs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as "", the same as an empty one; tests that care about the difference check
// existence themselves.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ignores the current bytes and always asks for `result`; nullopt asks for the file to be deleted.
LiveEdit edit_to(const stdfs::path& path, OptBytes result) {
  return LiveEdit{path, false, [result](const Path&, const OptBytes&) -> LiveResult<OptBytes> {
                    return result;
                  }};
}

TEST(LiveEngine, PlansByDigest) {
  TempDir dir;
  const auto missing = dir.path / "missing.json";
  const auto empty = dir.path / "empty.json";
  const auto full = dir.path / "full.json";
  write(empty, "");
  write(full, "{}");
  struct Case {
    stdfs::path path;
    OptBytes after;
    bool noop;
  };
  const Case cases[] = {
      {missing, std::nullopt, true},  // missing stays missing
      {missing, "", false},           // empty bytes have a digest
      {empty, std::nullopt, false},   // deleting an empty file is a change
      {empty, "", true},
      {full, "{}", true},  // same bytes
      {full, "{ }", false},
  };
  for (const auto& c : cases) {
    auto plan = plan_live_edit(edit_to(c.path, c.after));
    ASSERT_TRUE(plan) << c.path;
    EXPECT_EQ(planned_write_is_noop(*plan), c.noop)
        << c.path << " -> " << c.after.value_or("<none>");
    // Only an existing file has a digest, even if it is empty; that is how a missing and an empty
    // file are told apart.
    EXPECT_EQ(plan->before_digest.has_value(), stdfs::exists(c.path));
  }
  auto plan = plan_live_edit(edit_to(missing, ""));
  EXPECT_EQ(*plan->after_digest,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LiveEngine, ReplanUsesGivenBytesAndPassesTransformErrors) {
  TempDir dir;
  LiveEdit append{dir.path / "f", false,
                  [](const Path&, const OptBytes& cur) -> LiveResult<OptBytes> {
                    return cur.value_or("") + "+";
                  }};
  // The file does not exist, so planning from disk would give "+"; "abc+" shows that the bytes
  // passed in were used instead.
  auto plan = replan_live_edit(append, std::string("abc"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->before_digest, live_file_digest(std::string("abc")));
  EXPECT_EQ(*plan->after, "abc+");

  LiveEdit failing{dir.path / "f", false,
                   [](const Path& p, const OptBytes&) -> LiveResult<OptBytes> {
                     // The transform's own error must come out of the planning call with its kind
                     // unchanged.
                     return std::unexpected(LiveError::shape(p.string(), {"env"}, kExpectedObject));
                   }};
  auto err = plan_live_edit(failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, LiveError::Kind::Shape);

  // A path that exists but cannot be read as a file is an error, not a missing file.
  auto dir_read = read_live_text(dir.path);
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().kind, LiveError::Kind::Io);
  EXPECT_EQ(dir_read.error().path, dir.path.string());
}

TEST(LiveEngine, StagingKeepsModeAndPrivateIsOwnerOnly) {
  TempDir dir;
  const auto target = dir.path / "settings.json";
  write(target, "old");
  ::chmod(target.c_str(), 0640);
  // Staging leaves the target alone, so the second pass again starts from "old" with mode 0640.
  // The first pass expects that mode to be kept, the private one 0600.
  for (bool priv : {false, true}) {
    LiveEdit e = edit_to(target, std::string("new"));
    e.is_private = priv;
    auto plan = plan_live_edit(e);
    auto staged = stage_planned_write(*plan);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->has_value());
    EXPECT_EQ(read((*staged)->temp_path()), "new");
    // The temporary file sits in the target's folder, so a later rename stays within one file
    // system.
    EXPECT_EQ((*staged)->temp_path().parent_path(), dir.path);
    EXPECT_EQ(read(target), "old");  // not moved yet
    struct stat st {};
    ::stat((*staged)->temp_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, priv ? 0600u : 0640u);
  }
  // A deletion has no bytes to stage: the call succeeds but holds no file, which is why the result
  // is tested at two levels.
  auto deletion = plan_live_edit(edit_to(target, std::nullopt));
  auto none = stage_planned_write(*deletion);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(LiveEngine, BackupIsTakenOncePerPath) {
  TempDir dir;
  const auto home = dir.path / "home";
  const auto target = dir.path / "settings.json";
  const auto backups = live_first_write_dir(home);
  auto entries = [&] {
    std::vector<std::string> names;
    if (stdfs::exists(backups)) {
      for (const auto& e : stdfs::directory_iterator(backups)) {
        names.push_back(e.path().filename().string());
      }
    }
    // Directory order is unspecified. After sorting, a backup comes right before its marker, whose
    // name is the same with ".source" added.
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(backup_before_first_write(home, target, std::string("v1")));
  auto names = entries();
  ASSERT_EQ(names.size(), 2u);
  // Twelve characters, a separator and the 13 of "settings.json" make 26.
  EXPECT_EQ(names[0].size(), 12 + 1 + std::string("settings.json").size());
  EXPECT_EQ(names[1], names[0] + ".source");
  EXPECT_EQ(read(backups / names[0]), "v1");
  EXPECT_EQ(read(backups / names[1]), target.string());

  // The first backup stands: later bytes do not replace it.
  ASSERT_TRUE(backup_before_first_write(home, target, std::string("v2")));
  EXPECT_EQ(read(backups / names[0]), "v1");

  // The marker is what records a backup as done; without it the next call saves again, over the
  // old copy.
  stdfs::remove(backups / names[1]);
  ASSERT_TRUE(backup_before_first_write(home, target, std::string("v3")));
  EXPECT_EQ(read(backups / names[0]), "v3");

  // A path that did not exist gets only the marker.
  ASSERT_TRUE(backup_before_first_write(home, dir.path / "new.env", std::nullopt));
  // Two entries from before plus one marker; no backup file is made for bytes that never existed.
  EXPECT_EQ(entries().size(), 3u);
}

TEST(LiveEngine, HomeFolderFollowsTestHome) {
  TempDir dir;
  const char* old = std::getenv("TALLOWBY_TEST_HOME");
  // Copied because setenv may invalidate the pointer from getenv. `old` is later tested only for
  // null, so that a variable that was unset is removed again and not left empty.
  std::string saved = old ? old : "";
  ::setenv("TALLOWBY_TEST_HOME", dir.path.c_str(), 1);
  EXPECT_EQ(home_app_dir(), dir.path / ".quillmark-tallowby");
  EXPECT_EQ(live_first_write_dir(home_app_dir()),
            dir.path / ".quillmark-tallowby" / "backups" / "live-first-write");
  if (old) {
    ::setenv("TALLOWBY_TEST_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("TALLOWBY_TEST_HOME");
  }
}

TEST(LivePathLock, ReentryFailsAndKeysAreIndependent) {
  auto held = acquire_live_path_lock("gemini");
  ASSERT_TRUE(held);
  // The thread that holds a key gets an error at once; waiting for itself would never end.
  auto again = acquire_live_path_lock("gemini");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Lock);

  std::atomic<bool> other_key{false};
  // Runs on a second thread while "gemini" is held: another key neither waits nor fails. The join
  // makes the result final before it is read.
  std::thread([&] { other_key = acquire_live_path_lock("claude").has_value(); }).join();
  EXPECT_TRUE(other_key);

  std::atomic<bool> acquired{false};
  // For another thread the same key means waiting, not an error.
  std::thread waiter([&] {
    auto lock = acquire_live_path_lock("gemini");
    acquired = lock.has_value();
  });
  // Gives the waiter time to start and to get through if the lock did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);  // still waiting for this thread's guard
  { auto release = std::move(*held); }
  // The guard was moved into a block that has ended, which released the key; if it were still
  // held, this join would never return.
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(acquire_live_path_lock("gemini"));  // released again by the waiter
}

}  // namespace
}  // namespace tallowby::live
