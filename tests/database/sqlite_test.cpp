#include "database/sqlite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "database/damaged_file.hpp"

namespace tallowby::database {
namespace {

Connection memory() {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SqliteTest, TypedReadersFollowTheStorageClassRules) {
  Connection c = memory();
  ASSERT_TRUE(
      c.execute_batch("CREATE TABLE t (a, b, c, d, e);"
                      "INSERT INTO t VALUES (7, 1.5, 'x', NULL, X'FF');"
                      "INSERT INTO t VALUES ('7', 2, CAST(X'C328' AS TEXT), 3, 4);"));
  auto stmt = c.prepare("SELECT a, b, c, d, e FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  Row r = stmt->row();
  EXPECT_EQ(*r.get_i64(0), 7);
  EXPECT_DOUBLE_EQ(*r.get_f64(1), 1.5);
  EXPECT_EQ(*r.get_text(2), "x");
  EXPECT_FALSE(r.get_opt_i64(3)->has_value());
  EXPECT_FALSE(r.get_i64(3).has_value());   // NULL into a plain integer
  EXPECT_FALSE(r.get_text(4).has_value());  // a blob is not text
  EXPECT_FALSE(r.get_i64(5).has_value());   // past the last column
  ASSERT_TRUE(*stmt->step());
  r = stmt->row();
  auto bad = r.get_i64(0);  // TEXT '7' is not an integer
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "Invalid column type Text at index: 0, name: a");
  EXPECT_DOUBLE_EQ(*r.get_f64(1), 2.0);  // INTEGER widens to real
  auto utf = r.get_text(2);
  ASSERT_FALSE(utf.has_value());
  EXPECT_EQ(utf.error().text.find("\xC3"), std::string::npos);  // never quotes the value
}

TEST(SqliteTest, CachedStatementsAreResetWhenReturned) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  for (int round = 0; round < 3; ++round) {
    auto first = c.query_row("SELECT v FROM t WHERE v >= ?1 ORDER BY v", {2},
                             [](const Row& r) { return r.get_i64(0); });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 2);
  }
  auto all =
      c.query_map("SELECT v FROM t ORDER BY v", {}, [](const Row& r) { return r.get_i64(0); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto none = c.query_row_optional("SELECT v FROM t WHERE v = ?1", {9},
                                   [](const Row& r) { return r.get_i64(0); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto missing =
      c.query_row("SELECT v FROM t WHERE v = ?1", {9}, [](const Row& r) { return r.get_i64(0); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, Connection::kNoRowsText);
  auto wrong = c.execute("INSERT INTO t VALUES (?1)", {1, 2});
  ASSERT_FALSE(wrong);
}

// Statements prepared on the connection, idle or in use.
int live_statements(const Connection& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(c.raw(), s)) {
    ++n;
  }
  return n;
}

TEST(SqliteTest, CachedStatementsAreFoundByTheirTextNotItsAddress) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
  // The same buffer, rewritten to another text of the same length.
  std::string sql = "SELECT 10 + v FROM t WHERE v = 1";
  EXPECT_EQ(*c.query_i64(sql), 11);
  sql[7] = '2';
  EXPECT_EQ(*c.query_i64(sql), 21);
  sql[7] = '1';
  EXPECT_EQ(*c.query_i64(std::string(sql)), 11);  // the same text elsewhere
  // A text used again while its statement is out gets a statement of its own.
  const std::string count = "SELECT COUNT(*) FROM t WHERE v >= ?1";
  {
    auto outer = c.prepare_cached(count);
    ASSERT_TRUE(outer);
    ASSERT_TRUE((*outer)->bind_all({2}));
    EXPECT_EQ(*c.query_i64(count, {1}), 2);
    ASSERT_TRUE(*(*outer)->step());
    EXPECT_EQ(*(*outer)->row().get_i64(0), 1);
  }
  EXPECT_EQ(*c.query_i64(count, {3}), 0);
  // A text refused once is prepared again when asked again.
  const std::string later = "SELECT COUNT(*) FROM later";
  EXPECT_FALSE(c.query_i64(later));
  ASSERT_TRUE(c.execute_batch("CREATE TABLE later (x); INSERT INTO later VALUES (1);"));
  EXPECT_EQ(*c.query_i64(later), 1);
  // Emptied while a statement is out: the statement still runs and goes back afterwards.
  {
    auto out = c.prepare_cached(count);
    ASSERT_TRUE(out);
    c.flush_statement_cache();
    EXPECT_EQ(live_statements(c), 1);
    ASSERT_TRUE((*out)->bind_all({1}));
    ASSERT_TRUE(*(*out)->step());
    EXPECT_EQ(*(*out)->row().get_i64(0), 2);
  }
  EXPECT_EQ(*c.query_i64(count, {2}), 1);
  EXPECT_EQ(live_statements(c), 1);
}

TEST(SqliteTest, StatementCacheKeepsABoundedNumberOfIdleStatements) {
  Connection c = memory();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(*c.query_i64(fmt::format("SELECT {}", i)), i);
    }
    EXPECT_LE(live_statements(c), 128);
    EXPECT_GE(live_statements(c), 100);
  }
  // The texts kept run as before.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(*c.query_i64(fmt::format("SELECT {}", i)), i);
  }
  c.flush_statement_cache();
  EXPECT_EQ(live_statements(c), 0);
}

// The texts of the statements prepared on the connection.
std::set<std::string> live_texts(const Connection& c) {
  std::set<std::string> texts;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(c.raw(), s)) {
    texts.emplace(sqlite3_sql(s));
  }
  return texts;
}

// How many times the cached statement of `sql` has run: a statement prepared again starts at 0.
int runs_of(Connection& c, std::string_view sql) {
  auto s = c.prepare_cached(sql);
  EXPECT_TRUE(s);
  return sqlite3_stmt_status((*s)->raw(), SQLITE_STMTSTATUS_RUN, 0);
}

TEST(SqliteTest, StatementCacheDropsTheStatementUsedLeastRecently) {
  Connection c = memory();
  // A statement run between texts never seen before stays prepared however many pass.
  const std::string hot = "SELECT 'hot'";
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(*c.query_opt_text(hot), "hot");
    ASSERT_EQ(*c.query_i64(fmt::format("SELECT {}", i)), i);
  }
  EXPECT_EQ(runs_of(c, hot), 1000);
  // With the cache full, the next text in drops the one used longest ago.
  c.flush_statement_cache();
  constexpr int kKept = 128;
  for (int i = 0; i < kKept; ++i) {
    ASSERT_EQ(*c.query_i64(fmt::format("SELECT {}", i)), i);
  }
  ASSERT_EQ(*c.query_i64("SELECT 0"), 0);
  ASSERT_EQ(*c.query_i64("SELECT -1"), -1);
  std::set<std::string> texts = live_texts(c);
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kKept));
  EXPECT_TRUE(texts.contains("SELECT 0"));
  EXPECT_TRUE(texts.contains("SELECT -1"));
  EXPECT_FALSE(texts.contains("SELECT 1"));
  EXPECT_TRUE(texts.contains("SELECT 2"));
  // Each idle statement of a text counts against the cache.
  {
    auto a = c.prepare_cached("SELECT 2");
    auto b = c.prepare_cached("SELECT 2");
    ASSERT_TRUE(a && b);
  }
  ASSERT_EQ(*c.query_i64("SELECT -2"), -2);
  texts = live_texts(c);
  EXPECT_TRUE(texts.contains("SELECT 2"));
  EXPECT_FALSE(texts.contains("SELECT 3"));
  EXPECT_FALSE(texts.contains("SELECT 4"));
  EXPECT_TRUE(texts.contains("SELECT 5"));
  EXPECT_EQ(live_statements(c), kKept);
}

TEST(SqliteTest, DroppedTransactionsAndSavepointsRollBack) {
  Connection c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", {1}));
  }
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", {1}));
    {
      auto sp = Savepoint::begin(c, "inner_step");
      ASSERT_TRUE(sp);
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", {2}));
    }
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM t"), 1);
  EXPECT_FALSE(Savepoint::begin(c, "x; DROP TABLE t").has_value());
}

// BEGIN, COMMIT and ROLLBACK are reused across transactions: one that failed leaves the next
// one working, and a commit refused at its end keeps the transaction open to be mended.
TEST(SqliteTest, TransactionStatementsSurviveTheirOwnFailures) {
  Connection c = memory();
  ASSERT_TRUE(
      c.execute_batch("PRAGMA foreign_keys = ON;"
                      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE k (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  for (int round = 0; round < 3; ++round) {
    auto tx = Transaction::begin(c, Transaction::Behavior::Immediate);
    ASSERT_TRUE(tx);
    // Inside a transaction another BEGIN fails and changes nothing.
    auto nested = Transaction::begin(c, Transaction::Behavior::Immediate);
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().text.find("within a transaction"), std::string::npos);
    ASSERT_TRUE(c.execute("INSERT INTO k VALUES (?1)", {round}));
    auto refused = tx->commit();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("FOREIGN KEY"), std::string::npos);
    EXPECT_FALSE(c.is_autocommit());
    ASSERT_TRUE(c.execute("INSERT INTO p VALUES (?1)", {round}));
    ASSERT_TRUE(tx->commit());
    EXPECT_TRUE(c.is_autocommit());
  }
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute("DELETE FROM k"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(*c.query_i64("SELECT COUNT(*) FROM k"), 3);
}

// Trimming the page cache keeps the pages read last, stays within its allowance and keeps the
// cache's limit; releasing it keeps nothing.
TEST(SqliteTest, TrimmedPageCacheKeepsThePagesUsedLast) {
  testing::TempDir dir;
  auto opened = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(opened);
  Connection& c = *opened;
  ASSERT_TRUE(
      c.execute_batch("PRAGMA cache_size = -16000;"
                      "CREATE TABLE big (x); CREATE TABLE small (x);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                      "INSERT INTO big SELECT randomblob(3000) FROM n;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                      "INSERT INTO small SELECT randomblob(3000) FROM n;"));
  auto misses = [&] {
    int now = 0, high = 0;
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 1);
    return now;
  };
  const char* read_big = "SELECT SUM(length(x)) FROM big";
  const char* read_small = "SELECT SUM(length(x)) FROM small";
  auto cache_size = [&] {
    auto read = c.prepare("PRAGMA cache_size");  // a cached one would give its first value
    EXPECT_TRUE(read && *read->step());
    return read->row().int64(0);
  };
  // Twice: the pragmas that do it act when they are prepared.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.query_i64(read_big));
    ASSERT_TRUE(c.query_i64(read_small));
    ASSERT_GT(c.cache_bytes(), 4u * 1024 * 1024);
    c.trim_cache(1024 * 1024);
    EXPECT_LE(c.cache_bytes(), 1024u * 1024);
    EXPECT_GT(c.cache_bytes(), 256u * 1024);
    EXPECT_EQ(cache_size(), -16000);
    (void)misses();
    ASSERT_TRUE(c.query_i64(read_small));
    EXPECT_EQ(misses(), 0);
  }
  // The limit came back: the whole large table fits again.
  ASSERT_TRUE(c.query_i64(read_big));
  EXPECT_GT(c.cache_bytes(), 4u * 1024 * 1024);
  c.release_cache();
  (void)misses();
  ASSERT_TRUE(c.query_i64(read_small));
  EXPECT_GT(misses(), 0);
}

TEST(SqliteTest, HooksSeeRowChangesAndRollbacks) {
  Connection c = memory();
  std::vector<std::string> seen;
  int rollbacks = 0;
  c.set_update_hook([&](RowChange, std::string_view, std::string_view table, std::int64_t) {
    seen.emplace_back(table);
  });
  c.set_rollback_hook([&] { ++rollbacks; });
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1); UPDATE t SET v = 2;"));
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute("DELETE FROM t WHERE v = ?1", {2}));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"t", "t", "t"}));
  EXPECT_EQ(rollbacks, 1);
}

TEST(SqliteTest, FtsContentlessDeleteIsAvailable) {
  Connection c = memory();
  EXPECT_TRUE(
      c.execute_batch("CREATE VIRTUAL TABLE f USING fts5(body, content='', contentless_delete=1);"
                      "INSERT INTO f(rowid, body) VALUES (1, 'hello world');"
                      "DELETE FROM f WHERE rowid = 1;"));
  EXPECT_FALSE(c.execute_batch("SELECT \"not a string\"").has_value());  // DQS off
}

// Once a statement finds a damaged page, nothing more is written through that connection, not
// even to the tables that are still sound.
TEST(SqliteTest, ConnectionRefusesWritesOnceItFindsDamage) {
  testing::TempDir dir;
  const auto file = dir.path() / "t.db";
  {
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE broken (x); CREATE TABLE sound (x);"
                                    "INSERT INTO broken VALUES (1); INSERT INTO sound VALUES (1);")
                    .has_value());
  }
  const std::string damaged = testing::damage_root_page(file, "broken");
  {
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO sound VALUES (2)").has_value());
    EXPECT_FALSE(conn->damaged());

    auto read = conn->query_i64("SELECT COUNT(*) FROM broken");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, "database disk image is malformed");
    EXPECT_TRUE(conn->damaged());
    auto write = conn->execute("INSERT INTO sound VALUES (3)");
    ASSERT_FALSE(write.has_value());
    EXPECT_NE(write.error().display().find("readonly"), std::string::npos)
        << write.error().display();
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sound").value(), 2);
  }
}

// The first damage a connection meets is reported once, naming the connection, its file and the
// statement (cut before any literal it carries); later failures on it are not news.
TEST(SqliteTest, TheFirstDamageIsReportedOnceWithTheStatementAndTheConnection) {
  testing::TempDir dir;
  const auto file = dir.path() / "t.db";
  {
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE broken (x); INSERT INTO broken VALUES (1);"));
  }
  testing::damage_root_page(file, "broken");
  auto conn = Connection::open(file);
  ASSERT_TRUE(conn.has_value());
  std::vector<DamageReport> reports;
  conn->watch_damage("main", [&](const DamageReport& r) { reports.push_back(r); });
  EXPECT_FALSE(conn->execute("SELECT x FROM broken WHERE x = 'sk-secret-value'"));
  EXPECT_FALSE(conn->execute("SELECT count(*) FROM broken"));
  EXPECT_FALSE(conn->execute("INSERT INTO broken VALUES (?1)", {2}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].connection, "main");
  EXPECT_EQ(reports[0].file, file.string());
  EXPECT_EQ(reports[0].statement, "SELECT x FROM broken WHERE x = …");
  EXPECT_EQ(reports[0].error, "database disk image is malformed");
}

}  // namespace
}  // namespace tallowby::database
