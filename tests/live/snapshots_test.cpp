/*
 * Checks reading a file's state before a change and undoing a write when the step after it fails.
 * A snapshot has two layers: the outer result tells whether the read worked, the inner optional
 * whether the file existed. The guarded step rolls back on an exception but not on a returned
 * error.
 */
#include "live/snapshots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace tallowby::live {
namespace {

namespace stdfs = std::filesystem;

TEST(FileSnapshot, MissingEmptyAndDirectory) {
  auto dir = stdfs::temp_directory_path() / ("snap-test-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(std::random_device{}()));
  stdfs::create_directories(dir);
  std::ofstream(dir / "empty").flush();
  auto missing = read_file_snapshot(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto empty = read_file_snapshot(dir / "empty");
  ASSERT_TRUE(empty);
  // ASSERT, because the double dereference below needs both layers filled.
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
  auto directory = read_file_snapshot(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(),
            dir.string() + " is not a regular file (directory); nothing was changed");
  EXPECT_NE(directory.error().display().find(dir.string()), std::string::npos);
  stdfs::remove_all(dir);
}

TEST(GuardedResume, ThrowRollsBackOnceThenRethrowsSameException) {
  int rollbacks = 0;
  auto rollback = [&]() -> Status {
    ++rollbacks;
    // This failure must not replace the exception under way, which the caller still has to see.
    return fail(AppError::message("rollback failed too"));  // only logged
  };
  const std::runtime_error original("boom");
  try {
    (void)resume_after_guarded_write([&]() -> Status { throw original; }, rollback);
    // FAIL returns from the test rather than throwing, so the catch below can't hide it.
    FAIL() << "exception swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(rollbacks, 1);

  // A returned error is passed on and runs no roll-back.
  auto r = resume_after_guarded_write(
      []() -> Result<int> { return fail(AppError::message("nope")); }, rollback);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "nope");
  auto ok = resume_after_guarded_write([]() -> Result<int> { return 7; }, rollback);
  EXPECT_EQ(*ok, 7);
  // Still 1 from the throw: neither the returned error nor the success added a call.
  EXPECT_EQ(rollbacks, 1);
}

}  // namespace
}  // namespace tallowby::live
