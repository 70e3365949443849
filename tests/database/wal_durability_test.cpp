// The write-ahead log as SQLite keeps it, under a second connection that checkpoints: whatever
// the size of a transaction, the pages the checkpoint copies into the database file are the
// committed ones, so a reader that finds the log copied whole (and reads the file alone) sees a
// sound database.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int kLargestTransaction = 300;

std::vector<std::string> integrity_problems(Connection& conn) {
  auto rows =
      conn.query_map("PRAGMA integrity_check", {}, [](const Row& r) { return r.get_text(0); });
  if (!rows) {
    return {rows.error().display()};
  }
  if (rows->size() == 1 && rows->front() == "ok") {
    return {};
  }
  return *rows;
}

TEST(WalDurability, EveryTransactionSizeSurvivesACheckpointFromAnotherConnection) {
  TempDir dir;
  const fs::path file = dir.path() / "probe.db";
  auto opened = Connection::open(file);
  ASSERT_TRUE(opened) << opened.error().display();
  Connection& writer = *opened;
  // One row per 4 KiB page: changing rows 1 to n of the same size rewrites exactly n leaf pages,
  // so the transactions below log every frame count from 1 to kLargestTransaction.
  ASSERT_TRUE(writer.execute_batch(
      "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
      "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL);"));
  {
    auto tx = Transaction::begin(writer);
    ASSERT_TRUE(tx);
    for (int k = 1; k <= kLargestTransaction; ++k) {
      ASSERT_TRUE(writer.execute("INSERT INTO t (k, v) VALUES (?1, randomblob(3900))", {k}));
    }
    ASSERT_TRUE(tx->commit());
  }
  auto second = Connection::open(file, {.create = false, .busy_timeout_ms = 5000});
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(second->execute_batch("PRAGMA synchronous = NORMAL;"));
  ASSERT_TRUE(second->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));

  std::vector<int> damaged_sizes;
  for (int pages = 1; pages <= kLargestTransaction; ++pages) {
    {
      auto tx = Transaction::begin(writer, Transaction::Behavior::Immediate);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(writer.execute("UPDATE t SET v = randomblob(3900) WHERE k <= ?1", {pages}));
      ASSERT_TRUE(tx->commit()) << pages;
    }
    // A passive checkpoint, as the background checkpointer runs it: nothing reads meanwhile,
    // so it copies the whole log, and the next reader reads the database file alone.
    auto checkpointed = second->execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
    if (!checkpointed) {
      damaged_sizes.push_back(pages);
      ADD_FAILURE() << "checkpoint after " << pages << " pages: " << checkpointed.error().display();
      break;
    }
    if (!integrity_problems(*second).empty() || !integrity_problems(writer).empty()) {
      damaged_sizes.push_back(pages);
      break;  // the file is damaged from here on
    }
  }
  EXPECT_TRUE(damaged_sizes.empty()) << "first damaged transaction size: " << damaged_sizes[0];
  EXPECT_EQ(writer.query_i64("SELECT count(*) FROM t").value_or(-1), kLargestTransaction);
}

}  // namespace
}  // namespace tallowby::database
