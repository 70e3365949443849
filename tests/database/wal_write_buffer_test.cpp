// The write-ahead log's frames gathered per transaction: whatever a transaction does (one row,
// more pages than the buffer holds, pages spilled and written again, a rollback, a log that starts
// again), every committed frame is in the file when the commit returns. Checked two ways after
// each commit: a connection of SQLite's plain VFS reads the rows at once, and a copy of the two
// files taken at that moment (as a crash would leave them, without the shared index) is recovered
// from the log's bytes alone with every committed row.

#include "database/wal_write_buffer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A connection through SQLite's own default VFS.
struct PlainConnection {
  explicit PlainConnection(const fs::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~PlainConnection() { sqlite3_close_v2(db); }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  std::string text(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "error";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(stmt, 0);
      out = t == nullptr ? "null" : reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* db = nullptr;
};

// Rows, their total size and a digest of their contents.
constexpr const char* kSummary =
    "SELECT count(*) || ':' || COALESCE(sum(length(v)), 0) || ':' || COALESCE(sum(k * length(v) "
    "+ unicode(hex(substr(v, 1, 1)))), 0) FROM t";

struct Step {
  const char* name;
  std::function<void(Connection&)> run;
};

TEST(WalWriteBuffer, EveryCommitIsInTheFileWhenItReturns) {
  ASSERT_NE(wal_write_buffer_vfs(), nullptr);
  TempDir dir;
  const fs::path file = dir.path() / "w.db";
  auto opened = Connection::open(file);
  ASSERT_TRUE(opened) << opened.error().display();
  Connection& writer = *opened;
  // A small page cache makes a long transaction spill pages to the log before its commit and
  // write some of them again, which rewrites frames already written.
  ASSERT_TRUE(writer.execute_batch(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8; "
      "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); CREATE INDEX t_v ON t(v);"));
  PlainConnection reader(file);

  auto exec = [](const char* sql) {
    return [sql](Connection& c) { ASSERT_TRUE(c.execute_batch(sql)) << sql; };
  };
  const std::vector<Step> steps = {
      {"one row", exec("INSERT INTO t (v) VALUES (randomblob(100))")},
      {"one row again", exec("INSERT INTO t (v) VALUES (randomblob(3000))")},
      {"more pages than the buffer, spilled",
       exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
            "400) INSERT INTO t (v) SELECT randomblob(900) FROM n; COMMIT;")},
      {"pages written again in one transaction",
       exec("BEGIN; UPDATE t SET v = randomblob(700) WHERE k % 3 = 0; UPDATE t SET v = "
            "randomblob(800) WHERE k % 2 = 0; INSERT INTO t (v) VALUES (x'01'); COMMIT;")},
      {"a rollback, then a commit",
       exec("BEGIN; INSERT INTO t (v) SELECT randomblob(500) FROM t; ROLLBACK; INSERT INTO t (v) "
            "VALUES (randomblob(40));")},
      {"a row of more pages than the buffer holds",
       exec("INSERT INTO t (v) VALUES (randomblob(200000))")},
      {"after the log was copied whole, it starts again",
       [](Connection& c) {
         ASSERT_TRUE(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
         ASSERT_TRUE(c.execute_batch("INSERT INTO t (v) VALUES (randomblob(10))"));
         ASSERT_TRUE(c.execute_batch("INSERT INTO t (v) VALUES (randomblob(20))"));
       }},
      {"after a passive copy, it starts again at the next write",
       [](Connection& c) {
         ASSERT_TRUE(c.execute_batch("PRAGMA wal_checkpoint(PASSIVE);"));
         ASSERT_TRUE(c.execute_batch("DELETE FROM t WHERE k % 5 = 0"));
       }},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run(writer);
    // The copy and the plain reader come first: a read by the writer itself would write out
    // whatever it had gathered.
    const fs::path copy = dir.path() / ("copy" + std::to_string(n++) + ".db");
    fs::copy_file(file, copy);
    if (fs::exists(file.string() + "-wal")) {
      fs::copy_file(file.string() + "-wal", copy.string() + "-wal");
    }
    const std::string read = reader.text(kSummary);
    const std::string expected =
        writer.query_row(kSummary, {}, [](const Row& r) { return r.get_text(0); })
            .value_or("writer failed");
    EXPECT_EQ(read, expected);
    PlainConnection recovered(copy);
    EXPECT_EQ(recovered.text(kSummary), expected);
    EXPECT_EQ(recovered.text("PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace tallowby::database
