// Background checkpoints of the write-ahead log: the writer's commits leave the copying to the
// checkpointer's thread until the log outgrows it, and a caller's truncating checkpoint is never
// refused because of it.

#include "database/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "database/schema_utils.hpp"
#include "eventually.hpp"

namespace tallowby::database {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Connection open_wal(const fs::path& file) {
  auto conn = Connection::open(file);
  EXPECT_TRUE(conn) << conn.error().display();
  EXPECT_TRUE(
      conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                          "CREATE TABLE IF NOT EXISTS t (v BLOB);"));
  return std::move(*conn);
}

// Commits `n` rows of one page each, one row per transaction.
void commit_rows(Connection& conn, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(conn.execute_batch("INSERT INTO t VALUES (zeroblob(4000))"));
  }
}

using tallowby::testing::eventually;

TEST(WalCheckpointer, TheThreadCopiesTheLogWhileTheLogIsSmall) {
  TempDir dir;
  const fs::path file = dir.path() / "t.db";
  Connection writer = open_wal(file);
  const auto empty_size = fs::file_size(file);
  {
    // Past SQLite's own threshold, with a threshold of the checkpointer's that is never reached:
    // nobody copies, so the database file keeps its size.
    auto idle = WalCheckpointer::start(file, writer, 1 << 30);
    ASSERT_TRUE(idle) << idle.error().display();
    commit_rows(writer, 1200);
    EXPECT_EQ(fs::file_size(file), empty_size);
    EXPECT_EQ((*idle)->completed(), 0u);
  }
  auto ckpt = WalCheckpointer::start(file, writer, 16);
  ASSERT_TRUE(ckpt) << ckpt.error().display();
  commit_rows(writer, 20);
  ASSERT_TRUE(eventually([&] { return (*ckpt)->completed() > 0; }));
  ASSERT_TRUE(eventually([&] { return fs::file_size(file) >= 1200u * 4096u; }));
  ckpt->reset();
  // The writer checkpoints for itself again, with no callback left behind.
  commit_rows(writer, 1100);
  EXPECT_EQ(writer.query_i64("SELECT COUNT(*) FROM t").value_or(-1), 2320);
}

// A writer that never pauses never lets a log copied behind it start again from its beginning:
// past the catch-up size its own commit copies the rest, and the log file stops growing. Here the
// thread is never asked, so every copy is the writer's.
TEST(WalCheckpointer, AWriterThatNeverPausesKeepsTheLogBounded) {
  TempDir dir;
  const fs::path file = dir.path() / "t.db";
  Connection writer = open_wal(file);
  constexpr std::int64_t kCatchUp = 64;
  auto ckpt = WalCheckpointer::start(file, writer, 1 << 30, kCatchUp);
  ASSERT_TRUE(ckpt) << ckpt.error().display();
  commit_rows(writer, 2000);
  EXPECT_GT((*ckpt)->caught_up(), 20u);
  EXPECT_EQ((*ckpt)->completed(), 0u);
  // The log's header and at most a few frames of one commit past the catch-up size.
  constexpr std::uintmax_t kFrame = 24 + 4096;
  EXPECT_LE(fs::file_size(dir.path() / "t.db-wal"), 32 + (kCatchUp + 8) * kFrame);
  EXPECT_EQ(writer.query_i64("SELECT COUNT(*) FROM t").value_or(-1), 2000);
}

TEST(WalCheckpointer, ATruncatingCheckpointWaitsForTheThread) {
  TempDir dir;
  auto db = Database::init({.file = dir.path() / "tallowby.db", .watch_connection = false});
  ASSERT_TRUE(db) << db.error().display();
  {
    auto guard = db->lock_conn();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch("CREATE TABLE t (v BLOB);"));
  }
  for (int round = 0; round < 40; ++round) {
    {
      auto guard = db->lock_conn();
      ASSERT_TRUE(guard);
      commit_rows(**guard, 300);
    }
    auto st = checkpoint_wal(*db);
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().display();
    EXPECT_EQ(fs::file_size(dir.path() / "tallowby.db-wal"), 0u);
  }
}

}  // namespace
}  // namespace tallowby::database
