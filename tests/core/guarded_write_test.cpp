/*
 * Checks config writes that are tied to a second step, and that put the file back when this step
 * fails or throws. The guarded write goes in a fixed order: remember the file, run the apply step,
 * read the result back, run the commit; a failed commit restores the file if its bytes still equal
 * those read back. The tests hook into that order by passing lambdas that fail, throw or edit the
 * file in between. Paths come from the fixture's temporary folder, and LogLines gathers what is
 * logged where an outcome shows up nowhere else. Later tests cover lock poisoning, the size-capped
 * variant and the bare roll-back helpers.
 */
#include "core/guarded_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"

namespace tallowby::core::fs {
namespace {

namespace stdfs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Replaces the content in place. The stream is a temporary, so it is flushed and closed at the end
// of the statement and the text is on disk when the next step reads the file.
void put_text(const Path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Stands for the failing second step. Its Database kind differs from the Message and Conflict
// kinds of a refused roll-back, so a test can tell which error came through.
AppError boom(std::string text = "commit failed") { return AppError::database(std::move(text)); }

// Records the log lines of a test.
class LogLines {
 public:
  // The callback holds `this`, so the object must stay where it is while the capture is set. The
  // message is copied because a view need not outlive the log call.
  LogLines() {
    log::set_capture([this](log::Level level, std::string_view, std::string_view msg) {
      lines_.push_back({level, std::string(msg)});
    });
  }
  // Takes the callback away before lines_ is destroyed; a later log call would otherwise write
  // into a dead object.
  ~LogLines() { log::set_capture({}); }
  std::vector<std::string> at(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level) {
        out.push_back(m);
      }
    }
    return out;
  }

 private:
  std::vector<std::pair<log::Level, std::string>> lines_;
};

class GuardedWrite : public ::testing::Test {
 protected:
  // Builds a path and creates nothing, so a test starts with no file until it writes one. Tables
  // pass the row's name to give rows separate files.
  Path file(const char* name = "config.json") const { return tmp_.path() / name; }
  TempDir tmp_;
};

TEST_F(GuardedWrite, SuccessfulCommitKeepsTheNewContentAndReturnsItsValue) {
  put_text(file(), "old");
  // The returned type follows the commit, here Result<int>, while the apply step reports only
  // success or failure.
  Result<int> r = guarded_config_write(
      file(), [&] { return write_file_atomic(file(), "new"); }, []() -> Result<int> { return 7; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(read_file(file()), "new");

  // A commit that succeeds after someone else changed the file is still a success.
  Status s = guarded_config_write(
      file(), [&] { return write_file_atomic(file(), "mine"); },
      [&]() -> Status {
        put_text(file(), "theirs");
        return {};
      });
  EXPECT_TRUE(s);
  // Neither "old" nor "mine" comes back: the comparison with the bytes read back matters for a
  // roll-back, not for a success.
  EXPECT_EQ(read_file(file()), "theirs");
}

TEST_F(GuardedWrite, FailedCommitPutsThePreviousStateBack) {
  struct Case {
    const char* name;
    // nullopt means that no file existed, so putting the state back means removing whatever the
    // apply step made.
    std::optional<std::string> before;
    std::function<Status(const Path&)> apply;
  };
  const Case cases[] = {
      {"overwrite", "old", [](const Path& p) { return write_file_atomic(p, "new"); }},
      {"create", std::nullopt, [](const Path& p) { return write_file_atomic(p, "new"); }},
      {"delete", "old",
       [](const Path& p) -> Status {
         // The restore has to create the file anew from the remembered bytes, as nothing is left
         // to overwrite.
         stdfs::remove(p);
         return {};
       }},
      {"no write, no file", std::nullopt, [](const Path&) -> Status { return {}; }},
      {"no write, same bytes", "old", [](const Path&) -> Status { return {}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path p = file(c.name);
    if (c.before) {
      put_text(p, *c.before);
    }
    Status r = guarded_config_write(
        p, [&] { return c.apply(p); }, []() -> Status { return fail(boom()); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);  // the commit's own error, unchanged
    EXPECT_EQ(r.error().text, "commit failed");
    // Stops the row here on a mismatch, so the read below does not run on a missing file.
    ASSERT_EQ(stdfs::exists(p), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(read_file(p), *c.before);
    }
  }
}

// Both directions go through the link: first the link dangles and the roll-back must delete the
// target, then the target holds "before" and must get it back. Deleting or replacing the link
// itself would cut the user's file off from its path.
TEST_F(GuardedWrite, RollbackThroughASymlinkRemovesTheRealFileNotTheLink) {
  const Path real = tmp_.path() / "real" / "mcp.json";
  stdfs::create_directories(real.parent_path());
  stdfs::create_symlink(real, file("link.json"));
  Status r = guarded_config_write(
      file("link.json"), [&] { return write_file_atomic(file("link.json"), "{}"); },
      []() -> Status { return fail(boom()); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(stdfs::exists(real));
  // is_symlink looks at the link itself, so it holds even though the target is gone; exists would
  // follow the link and give false.
  EXPECT_TRUE(stdfs::is_symlink(file("link.json")));

  put_text(real, "before");
  r = guarded_config_write(
      file("link.json"), [&] { return write_file_atomic(file("link.json"), "after"); },
      []() -> Status { return fail(boom()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(real), "before");
  EXPECT_TRUE(stdfs::is_symlink(file("link.json")));
}

// The meddling runs inside the commit, after the read-back and before the failure. What counts is
// content: "new" written again still matches "new" and is rolled back to "old", while "new\n"
// differs by one byte and is left alone.
TEST_F(GuardedWrite, RefusesToRollBackAFileChangedMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(const Path&)> meddle;
    bool rolled_back;
  };
  const Case cases[] = {
      {"rewritten", [](const Path& p) { put_text(p, "theirs"); }, false},
      {"newline added", [](const Path& p) { put_text(p, "new\n"); }, false},
      {"deleted", [](const Path& p) { stdfs::remove(p); }, false},
      {"same bytes rewritten", [](const Path& p) { put_text(p, "new"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path p = file(c.name);
    put_text(p, "old");
    Status r = guarded_config_write(
        p, [&] { return write_file_atomic(p, "new"); },
        [&]() -> Status {
          c.meddle(p);
          return fail(boom());
        });
    ASSERT_FALSE(r);
    if (c.rolled_back) {
      EXPECT_EQ(r.error().kind, ErrorKind::Database);
      EXPECT_EQ(read_file(p), "old");
      continue;
    }
    EXPECT_EQ(r.error().kind, ErrorKind::Message);
    // Both failures must reach the user, so the commit's error is folded into the text in its
    // display form, prefix included. That is why the kind is Message and no longer Database.
    EXPECT_EQ(r.error().text,
              "Config update failed (数据库错误: commit failed); restoring " + p.string() +
                  " also failed: 并发冲突: Config changed after Tallowby wrote it; refusing to "
                  "roll back " +
                  p.string());
    // The "deleted" row has no file to read here.
    if (stdfs::exists(p)) {
      EXPECT_NE(read_file(p), "old");
    }
  }
}

// The roll-back covers failures after the apply step. When that step itself reports an error, the
// commit is skipped and its half-done "partial" stays on disk.
TEST_F(GuardedWrite, FailedApplyIsReturnedAsIsAndNeverRolledBack) {
  put_text(file(), "old");
  bool committed = false;
  Status r = guarded_config_write(
      file(),
      [&]() -> Status {
        put_text(file(), "partial");
        return fail(AppError::config("bad edit"));
      },
      [&]() -> Status {
        committed = true;
        return {};
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "配置错误: bad edit");
  EXPECT_FALSE(committed);
  EXPECT_EQ(read_file(file()), "partial");
}

TEST_F(GuardedWrite, UnreadableFileStopsBeforeAnyStep) {
  stdfs::create_directories(file());  // a folder where the file should be
  bool ran = false;
  Status r = guarded_config_write(
      file(),
      [&]() -> Status {
        ran = true;
        return {};
      },
      [] { return Status{}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            file().string() + " is not a regular file (directory); nothing was changed");
  // The first reading of the path fails, so the apply step is not reached.
  EXPECT_FALSE(ran);
}

TEST_F(GuardedWrite, FailedReadBackRestoresWithoutTheChangeCheck) {
  // The apply step leaves a folder behind, so the read-back fails; the restore then tries to
  // remove it straight away (no comparison), which fails too.
  Status r = guarded_config_write(
      file(),
      [&]() -> Status {
        // The file did not exist before, so restoring means removing it. The inner "x" makes the
        // folder non-empty, and a plain remove fails on that.
        stdfs::create_directories(file() / "x");
        return {};
      },
      [] { return Status{}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Message);
  EXPECT_THAT(r.error().text,
              ::testing::StartsWith("Config update failed (" + file().string() +
                                    " is not a regular file (directory); nothing was changed); "
                                    "restoring "));
  // This phrase belongs to the comparison's refusal; its absence shows that the removal was tried
  // without comparing.
  EXPECT_THAT(r.error().text, ::testing::Not(HasSubstr("Config changed")));
}

TEST_F(GuardedWrite, NestedChainRestoresEveryFileInnermostFirst) {
  const Path a = file("a"), b = file("b"), c = file("c");
  put_text(a, "a0");
  put_text(b, "b0");
  std::vector<std::string> order;
  // Makes a guarded write whose commit is the next guarded write, so a failure in the innermost
  // commit travels outwards through each level.
  auto link = [&](const Path& p, std::function<Status()> next) {
    // `p` and `next` are copied because link's parameters are gone by the time the returned lambda
    // runs; `order` outlives it and is taken by reference.
    return [&, p, next]() -> Status {
      Status r = guarded_config_write(
          p, [&] { return write_file_atomic(p, "changed"); }, next);
      // Runs after this level's roll-back has finished, so the recorded order is the order of
      // restoring.
      order.push_back(p.filename().string());
      return r;
    };
  };
  Status r = link(a, link(b, link(c, [] { return Status(fail(boom("row"))); })))();
  ASSERT_FALSE(r);
  // Each level restored its file, so none wraps the error and "row" arrives unchanged.
  EXPECT_EQ(r.error().text, "row");
  EXPECT_THAT(order, ElementsAre("c", "b", "a"));
  EXPECT_EQ(read_file(a), "a0");
  EXPECT_EQ(read_file(b), "b0");
  EXPECT_FALSE(stdfs::exists(c));
}

TEST_F(GuardedWrite, ThrowRestoresTheFileReachesTheCallerAndPoisonsTheLock) {
  FileLock lock(LockPoison::TakeOver);
  put_text(file(), "old");
  LogLines logs;
  EXPECT_THROW(
      {
        auto guard = lock_file_operations(lock);
        (void)guarded_config_write(
            file(), [&] { return write_file_atomic(file(), "new"); },
            []() -> Status { throw std::runtime_error("commit crashed"); });
      },
      std::runtime_error);
  EXPECT_EQ(read_file(file()), "old");
  // The exception unwound through the guard, which marks the lock. The restore lies deeper in the
  // call and so ran while the lock was still held.
  EXPECT_TRUE(lock.is_poisoned());
  { auto guard = lock_file_operations(lock); }
  { auto guard = lock_file_operations(lock); }
  // Two acquisitions give one warning: the first takes the lock over and clears the mark, the
  // second finds an ordinary lock.
  EXPECT_THAT(logs.at(log::Level::Warn),
              ElementsAre("Recovered file operation lock after a panic"));
  EXPECT_FALSE(lock.is_poisoned());

  // A throw from the apply step restores without the check (nothing was read back).
  EXPECT_THROW((void)guarded_config_write(
                   file(),
                   [&]() -> Status {
                     put_text(file(), "half");
                     throw std::logic_error("apply crashed");
                   },
                   [] { return Status{}; }),
               std::logic_error);
  EXPECT_EQ(read_file(file()), "old");
}

TEST_F(GuardedWrite, FailedRollbackAfterAThrowIsLoggedAndTheFirstThrowWins) {
  put_text(file(), "old");
  LogLines logs;
  try {
    (void)guarded_config_write(
        file(), [&] { return write_file_atomic(file(), "new"); },
        [&]() -> Status {
          // Makes the roll-back refuse, so there are two failures at once: the exception in flight
          // and the refusal. Only the first can be thrown on, and the second goes to the log.
          put_text(file(), "edited by the user");
          throw std::runtime_error("first");
        });
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(read_file(file()), "edited by the user");
  auto errors = logs.at(log::Level::Error);
  // Must hold before errors[0] is read.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              ::testing::StartsWith("Rollback after panic failed: 并发冲突: Config changed"));

  // A throw inside a roll-back step is swallowed.
  EXPECT_NO_THROW(run_rollback_after_panic([]() -> Status { throw 42; }));
}

// Each policy meets the same poisoned lock: TakeOver acquires it with one warning, Ignore acquires
// it silently, and Fail hands back an error in place of a guard.
TEST(FileLocks, PoliciesForAThrowWhileHeld) {
  struct Case {
    LockPoison policy;
    bool refused;
    std::size_t warnings;
  };
  for (const Case c : {Case{LockPoison::TakeOver, false, 1}, Case{LockPoison::Ignore, false, 0},
                       Case{LockPoison::Fail, true, 0}}) {
    FileLock lock(c.policy);
    try {
      auto guard = lock_file(lock);
      ASSERT_TRUE(guard);
      // Leaves the block with the guard held, which is what poisons the lock.
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_poisoned());
    // Set up after the throw, so just the second acquisition is counted.
    LogLines logs;
    auto again = lock_file(lock);
    EXPECT_EQ(!again, c.refused);
    if (c.refused) {
      EXPECT_EQ(again.error().display(), "poisoned lock: another task failed inside");
    }
    EXPECT_EQ(logs.at(log::Level::Warn).size(), c.warnings);
  }
  // An ordinary release does not poison, and the table's locks have their owners' policies.
  FileLock plain(LockPoison::TakeOver);
  { auto g = lock_file_operations(plain); }
  EXPECT_FALSE(plain.is_poisoned());
  EXPECT_EQ(file_lock(FileTarget::QoderSettingsCn).policy(), LockPoison::Fail);
  EXPECT_EQ(file_lock(FileTarget::ZCodeConfig).policy(), LockPoison::Ignore);
  EXPECT_EQ(file_lock(FileTarget::KimiConfig).policy(), LockPoison::TakeOver);
  // Different targets have different locks, so holding one does not block the other.
  EXPECT_NE(&file_lock(FileTarget::PiMcp), &file_lock(FileTarget::AgyMcp));
}

class OmpWrite : public GuardedWrite {};

TEST_F(OmpWrite, SizeCapAndExternalChanges) {
  // The cap is inclusive: exactly kOmpMaxFileBytes is written, one byte more is refused.
  const std::string exact(kOmpMaxFileBytes, 'y');
  EXPECT_TRUE(write_omp_file_checked(file("models.yml"), std::nullopt, exact));
  auto too_big = write_omp_file_checked(file("other.yml"), std::nullopt, exact + "y");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text, "omp.errors.fileTooLarge");
  EXPECT_FALSE(stdfs::exists(file("other.yml")));

  // The file on disk over the cap is refused too.
  put_text(file("huge.yml"), exact + "y");
  // The expected content matches the disk and the new text is small, which leaves the size on disk
  // as the one reason to refuse.
  auto huge = write_omp_file_checked(file("huge.yml"), exact + "y", "small");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "omp.errors.fileTooLarge");

  struct Case {
    std::optional<std::string> on_disk;
    // What the caller believes is on disk, with nullopt for no file. The rows cover a file that
    // appeared, one that vanished and one that was edited.
    FileSnapshot expected;
  };
  const Case cases[] = {{"a: 1", std::nullopt}, {std::nullopt, "a: 1"}, {"a: 2", "a: 1"}};
  for (const auto& c : cases) {
    const Path p = file("m.yml");
    // The rows share one path, so the file of the row before must go; remove accepts a missing
    // file.
    stdfs::remove(p);
    if (c.on_disk) {
      put_text(p, *c.on_disk);
    }
    auto r = write_omp_file_checked(p, c.expected, "b: 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Conflict);
    EXPECT_EQ(r.error().text, "omp.errors.externalChange");
    EXPECT_EQ(stdfs::exists(p), c.on_disk.has_value());
  }
}

TEST_F(OmpWrite, FailedFollowUpRollsBackOnlyAnUnchangedFile) {
  const Path p = file("models.yml");
  put_text(p, "v1");
  auto r = write_omp_file_checked(p, "v1", "v2", [] { return Status(fail(boom())); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "commit failed");
  EXPECT_EQ(read_file(p), "v1");

  stdfs::remove(p);
  // Expecting no file makes this a creation, so the roll-back deletes the file.
  r = write_omp_file_checked(p, std::nullopt, "v2", [] { return Status(fail(boom())); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(stdfs::exists(p));

  // Changed meanwhile: only the roll-back's refusal is reported.
  put_text(p, "v1");
  r = write_omp_file_checked(p, "v1", "v2", [&]() -> Status {
    put_text(p, "user edit");
    return fail(boom());
  });
  ASSERT_FALSE(r);
  // Unlike the guarded write, which joins both errors into one text, this one drops the
  // follow-up's Database error.
  EXPECT_EQ(r.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(r.error().text, "omp.errors.rollbackConflict");
  EXPECT_EQ(read_file(p), "user edit");

  // A throw in the follow-up restores and continues.
  EXPECT_THROW((void)write_omp_file_checked(p, "user edit", "v3",
                                            []() -> Status { throw std::runtime_error("x"); }),
               std::runtime_error);
  // "user edit" was left by the step above and passed as the expected content, so it is also what
  // the restore writes back.
  EXPECT_EQ(read_file(p), "user edit");
}

TEST_F(GuardedWrite, OtherRollbackRunners) {
  put_text(file("companion.json"), "changed");
  // No expected content is passed, so "changed" is overwritten without a comparison; with nullopt
  // below, the file is removed.
  restore_snapshot_after_panic(file("companion.json"), "saved");
  EXPECT_EQ(read_file(file("companion.json")), "saved");
  restore_snapshot_after_panic(file("companion.json"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(file("companion.json")));

  put_text(file("new.md"), "prompt");
  rename_back_after_panic(file("new.md"), file("old.md"));
  EXPECT_EQ(read_file(file("old.md")), "prompt");
  // new.md has already been moved away, so this second rename has no source and fails. The error's
  // text is just that source path.
  auto r = rename_back(file("new.md"), file("old.md"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, file("new.md").string());
}

}  // namespace
}  // namespace tallowby::core::fs
