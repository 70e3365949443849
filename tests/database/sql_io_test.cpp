// SQL dump and guarded import: literals, statement grouping, sync exclusions, the round trip,
// the import guards and the checks that keep a bad dump away from the live data.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/backup.hpp"
#include "database/database.hpp"
#include "database/schema.hpp"
#include "database/sql_export.hpp"
#include "database/sql_import.hpp"

namespace tallowby::database {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// A connection with the current layout at the current version.
Connection schema_connection() {
  auto conn = Connection::open_in_memory();
  EXPECT_TRUE(conn);
  EXPECT_TRUE(create_tables(*conn));
  EXPECT_TRUE(set_user_version(*conn, kSchemaVersion));
  return std::move(*conn);
}

// The streamed error() is evaluated only when the expectation fails, so a good result is never
// asked for its error. After a failure the caller goes on with an empty string.
std::string dump_of(Connection& conn, std::span<const std::string_view> excluded = {}) {
  auto text = export_sql_dump(conn, excluded);
  EXPECT_TRUE(text) << text.error().display();
  return text ? *text : std::string();
}

TEST(SqlLiterals, RealsAndBlobs) {
  struct Case {
    double value;
    std::string_view expected;
  };
  // Finite values keep a decimal point, so SQLite reads them back as REAL and not INTEGER. NaN has
  // no SQL literal and becomes NULL, while 9.0e999 is beyond the range of a double and is read
  // back as infinity.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NULL"},
      {std::numeric_limits<double>::infinity(), "9.0e999"},
      {-std::numeric_limits<double>::infinity(), "-9.0e999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sql_real_literal(c.value), c.expected) << c.value;
  }
  // The smallest positive double is also written in plain digits, not with an exponent.
  EXPECT_EQ(sql_real_literal(5e-324).substr(0, 4), "0.00");
  // The length is given because the first byte is NUL; taken as a C string the blob would be
  // empty.
  EXPECT_EQ(sql_blob_literal(std::string_view("\x00\xAB\x10", 3)), "X'00AB10'");
  EXPECT_EQ(quote_sql_identifier("a\"b"), "\"a\"\"b\"");
}

TEST(SqlExport, GroupsRowsAndKeepsTriggersLast) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE many(i INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
      "INSERT INTO many SELECT i FROM n;"
      "CREATE TABLE empty(x);"
      "CREATE TABLE big(t TEXT);"
      "INSERT INTO big VALUES (printf('%.*c', 700000, 'a')), (printf('%.*c', 700000, 'b'));"
      "CREATE TRIGGER many_t AFTER INSERT ON many BEGIN SELECT 1; END;"));
  const std::string dump = dump_of(*conn);
  EXPECT_TRUE(dump.starts_with("-- Tallowby SQLite 导出\n-- 生成时间: "));
  EXPECT_NE(dump.find("\nPRAGMA foreign_keys=OFF;\nPRAGMA user_version=0;\nBEGIN TRANSACTION;\n"),
            std::string::npos);
  // 450 rows make three statements: 200, 200 and 50.
  EXPECT_EQ(count_of(dump, "INSERT INTO \"many\""), 3u);
  EXPECT_NE(dump.find("CREATE TABLE empty(x);\n"), std::string::npos);
  // A table without rows keeps its CREATE statement but gets no INSERT, since VALUES needs at
  // least one row.
  EXPECT_EQ(count_of(dump, "INSERT INTO \"empty\""), 0u);
  // Two 700 kB rows do not fit one 1 MiB statement.
  EXPECT_EQ(count_of(dump, "INSERT INTO \"big\""), 2u);
  // The trigger is created after the data; created earlier, it would fire for each row that the
  // dump inserts into the table.
  const std::string tail =
      "CREATE TRIGGER many_t AFTER INSERT ON many BEGIN SELECT 1; END;\n"
      "COMMIT;\nPRAGMA foreign_keys=ON;\n";
  EXPECT_TRUE(dump.ends_with(tail));
  EXPECT_LT(dump.rfind("INSERT INTO"), dump.find("CREATE TRIGGER"));
  // The last INSERT of "many" carries the remaining 50 rows.
  const auto last = dump.rfind("INSERT INTO \"many\"");
  const auto end = dump.find(";\n", last);
  // 50 rows open 50 parentheses, and the one left over fits a column list ahead of VALUES.
  EXPECT_EQ(count_of(std::string_view(dump).substr(last, end - last), "("), 51u);
}

// Two separate databases under one temporary home: "live" receives the imports, and "other" serves
// as the source of dumps in the round trip tests. The helpers take the database as an argument
// where both are used, while db() stands for the live one.
class SqlIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = open("live");
    other_ = open("other");
  }
  std::optional<Database> open(const std::string& folder) {
    auto db = Database::init({.file = home_.path() / folder / "tallowby.db"});
    EXPECT_TRUE(db) << db.error().display();
    return db ? std::optional<Database>(std::move(*db)) : std::nullopt;
  }
  // Valid only after SetUp has opened the database; an empty handle_ must not be dereferenced.
  const Database& db() const { return *handle_; }
  // A successful import leaves its safety copy here, so a missing folder shows that an import
  // stopped before making one.
  fs::path backups() const { return home_.path() / "live" / "backups"; }

  // ASSERT macros need a void function, and a failed one leaves only this helper: the calling test
  // goes on.
  void exec(const Database& d, std::string_view sql) {
    auto g = d.lock_conn();
    ASSERT_TRUE(g);
    auto st = (*g)->execute_batch(sql);
    ASSERT_TRUE(st) << st.error().display();
  }
  std::int64_t count(const Database& d, std::string_view sql) {
    auto g = d.lock_conn();
    auto n = (*g)->query_i64(sql);
    EXPECT_TRUE(n) << n.error().display();
    return n.value_or(-1);
  }
  // A missing key, a NULL value and a failed read all come back as nullopt.
  std::optional<std::string> setting(const Database& d, std::string_view key) {
    auto g = d.lock_conn();
    auto v = (*g)->query_opt_text("SELECT value FROM settings WHERE key = ?1", {key});
    return v ? *v : std::nullopt;
  }

  // home_ has to be declared before env_, whose initializer reads its path. Members are destroyed
  // in reverse order, so both databases are gone before the environment variable and the directory
  // are let go.
  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<Database> handle_;
  std::optional<Database> other_;
};

TEST_F(SqlIoTest, ExportImportRoundTripKeepsValuesAndTypes) {
  // The rows hold values that a careless dump would change: text with a NUL inside, text that is
  // not valid UTF-8, a real without a fraction, the smallest 64-bit integer, and quotes within
  // table and column names.
  exec(*other_,
       "INSERT INTO settings (key, value) VALUES ('k', 'it''s');"
       "CREATE TABLE \"odd\"\"name\" (\"col\"\"q\" , b BLOB, r REAL, n);"
       "INSERT INTO \"odd\"\"name\" VALUES (CAST(X'610062' AS TEXT), X'00FF', 1.5, NULL),"
       " ('名字', NULL, 1e20, 7), (CAST(X'FF' AS TEXT), NULL, NULL, -9223372036854775808);");
  auto dump = export_sql_all(*other_);
  ASSERT_TRUE(dump) << dump.error().display();
  // SQL text ends at a NUL byte, so a string containing one has to travel as hex and be cast back
  // to TEXT.
  EXPECT_NE(dump->find("CAST(X'610062' AS TEXT)"), std::string::npos);

  // This row exists only in the live database, so its absence afterwards shows that an import
  // replaces the data instead of merging it.
  exec(db(), "INSERT INTO settings (key, value) VALUES ('only-live', '1')");
  // The cached count and the settings generation describe the old data. After the import the count
  // must be empty and the generation higher, or readers would go on using stale values.
  db().set_cached_request_log_count(9);
  const auto gen = db().caches().settings.generation();
  // A byte order mark and blank lines before the header are accepted.
  auto safety = import_sql_backup(db(), "\xEF\xBB\xBF\n\n" + *dump, {});
  ASSERT_TRUE(safety) << safety.error().display();
  EXPECT_FALSE(safety->empty());
  // The returned value is the file name of the safety copy, relative to the backups folder.
  EXPECT_TRUE(fs::exists(backups() / *safety));

  EXPECT_EQ(setting(db(), "k"), "it's");
  EXPECT_EQ(setting(db(), "only-live"), std::nullopt);
  EXPECT_EQ(db().cached_request_log_count(), std::nullopt);
  EXPECT_GT(db().caches().settings.generation(), gen);
  auto g = db().lock_conn();
  // typeof and hex compare storage class and exact bytes, which a plain text comparison would
  // hide. hex(NULL) is an empty string, so a NULL blob shows as nothing between two bars.
  auto rows = (*g)->query_map(
      "SELECT typeof(\"col\"\"q\"), hex(\"col\"\"q\"), hex(b), typeof(r), r, n "
      "FROM \"odd\"\"name\" ORDER BY rowid",
      {}, [](const Row& r) -> Result<std::string> {
        return fmt::format("{}|{}|{}|{}|{}|{}", r.text(0), r.text(1), r.text(2), r.text(3),
                           r.is_null(4) ? "null" : fmt::format("{}", r.real(4)),
                           r.is_null(5) ? "null" : fmt::format("{}", r.int64(5)));
      });
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<std::string>{
                       "text|610062|00FF|real|1.5|null",
                       "text|E5908DE5AD97||real|1e+20|7",
                       "text|FF||null|null|-9223372036854775808",
                   }));
}

TEST_F(SqlIoTest, SyncExportAndImportKeepDeviceLocalTables) {
  // The braces stand for the provider id. The text is not a compile-time constant, hence
  // fmt::runtime at each use.
  const char* kLog =
      "INSERT INTO stream_check_logs (provider_id, provider_name, app_type, status, success, "
      "message, tested_at) VALUES ('{}', 'n', 'claude', 'ok', 1, 'm', 1);";
  exec(*other_, fmt::format(fmt::runtime(kLog), "remote-1") +
                    fmt::format(fmt::runtime(kLog), "remote-2") +
                    "INSERT INTO settings (key, value) VALUES ('k', 'remote');");
  auto dump = export_sql_for_sync(*other_);
  ASSERT_TRUE(dump) << dump.error().display();
  // The sync dump keeps the table's definition but leaves out its rows, and also its row in
  // sqlite_sequence, which would otherwise carry the sender's counter along.
  EXPECT_NE(dump->find("CREATE TABLE stream_check_logs"), std::string::npos);
  EXPECT_EQ(dump->find("INSERT INTO \"stream_check_logs\""), std::string::npos);
  EXPECT_EQ(dump->find("('stream_check_logs',"), std::string::npos);

  // The receiving device has its own logs, with a counter ahead of its rows.
  exec(db(), fmt::format(fmt::runtime(kLog), "local") +
                 "UPDATE sqlite_sequence SET seq = 40 WHERE name = 'stream_check_logs';");
  // Tables named in the last argument keep the receiver's rows, while the others, such as
  // settings, are taken from the dump.
  auto r = import_sql_backup(db(), *dump, kSyncKeptTables);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(setting(db(), "k"), "remote");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM stream_check_logs WHERE provider_id = 'local'"), 1);
  // The single row is the local one; neither remote-1 nor remote-2 came across.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM stream_check_logs"), 1);
  // The counter stays at 40 and is not worked out again from the one row present, so the next
  // automatic id is 41 and ids used before are not handed out again.
  EXPECT_EQ(count(db(), "SELECT seq FROM sqlite_sequence WHERE name = 'stream_check_logs'"), 40);
}

TEST_F(SqlIoTest, GuardsRefuseUnsafeStatementsAndLeaveLiveDataAlone) {
  exec(db(), "INSERT INTO settings (key, value) VALUES ('k', 'live')");
  Connection source = schema_connection();
  // A complete dump that imports by itself, so where a case adds one statement to it, that
  // statement is what causes the refusal.
  const std::string good = dump_of(source);
  const std::string head = "-- Tallowby SQLite 导出\n";
  // Neither file exists beforehand; finding one after the loop would mean that a refused statement
  // had run.
  const std::string attach_target = (home_.path() / "attached.db").string();
  const std::string vacuum_target = (home_.path() / "vacuumed.db").string();

  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // key, or the start of the text
    SqlImportOptions options;
  };
  // The recursive query has no end condition, so only the time limit stops it, and 200 ms keeps
  // the test short. The cut-off text stops just before COMMIT and adds one more INSERT, which
  // leaves the transaction open when the text ends.
  const std::vector<Case> cases = {
      {"attach",
       head + "ATTACH DATABASE '" + attach_target + "' AS x;\n" + good,
       "执行 SQL 导入失败: ",
       {}},
      {"pragma outside the list",
       head + "PRAGMA journal_mode = OFF;\n" + good,
       "执行 SQL 导入失败: ",
       {}},
      {"writable schema", head + "PRAGMA writable_schema = 1;\n" + good, "执行 SQL 导入失败: ", {}},
      {"load_extension",
       head + "SELECT load_extension('/tmp/x.so');\n" + good,
       "执行 SQL 导入失败: ",
       {}},
      {"view", head + "CREATE VIEW v AS SELECT 1;\n" + good, "执行 SQL 导入失败: ", {}},
      {"trigger in the text",
       good + "CREATE TRIGGER t AFTER INSERT ON settings BEGIN SELECT 1; END;",
       "执行 SQL 导入失败: ",
       {}},
      {"vacuum into a file",
       head + "VACUUM INTO '" + vacuum_target + "';\n" + good,
       "执行 SQL 导入失败: ",
       {}},
      {"runaway recursive query",
       head +
           "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
           "SELECT COUNT(*) FROM r;\n" +
           good,
       "backup.sql.execution_timeout",
       {.time_limit = std::chrono::milliseconds(200)}},
      {"no header", "CREATE TABLE x(a);", "backup.sql.invalid_format", {}},
      {"cut off inside the transaction",
       good.substr(0, good.find("COMMIT;")) + "INSERT INTO settings VALUES ('a', 'b');\n",
       "backup.sql.incomplete_transaction",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import_sql_backup(db(), c.text, {}, c.options);
    ASSERT_FALSE(r);
    // An expected value starting with "backup." is an error key; the others are the start of the
    // message of a database error.
    if (c.expected.starts_with("backup.")) {
      EXPECT_EQ(r.error().key, c.expected) << r.error().display();
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::Database) << r.error().display();
      EXPECT_TRUE(r.error().text.starts_with(c.expected)) << r.error().text;
    }
    EXPECT_EQ(setting(db(), "k"), "live");
    // The refusal comes before the safety copy, so the folder is still absent after each case.
    EXPECT_FALSE(fs::exists(backups()));
  }
  EXPECT_FALSE(fs::exists(attach_target));
  EXPECT_FALSE(fs::exists(vacuum_target));

  // The two allowed pragmas run, with any value.
  const std::string allowed = head + "PRAGMA FOREIGN_KEYS = 1; PRAGMA user_version = 31;\n" + good;
  // This import has to come after the loop: its success creates the backups folder, which the
  // cases above expect to be absent.
  auto ok = import_sql_backup(db(), allowed, {});
  EXPECT_TRUE(ok) << ok.error().display();
}

TEST_F(SqlIoTest, IncompleteSchemaIsRefusedBeforeTheLiveDataChanges) {
  exec(db(), "INSERT INTO settings (key, value) VALUES ('k', 'live')");
  struct Case {
    const char* name;
    const char* change;
    const char* key;
    const char* named;
  };
  // A missing table and a missing column are reported under different keys, and the column is
  // named together with its table.
  const Case cases[] = {
      {"missing table", "DROP TABLE skills;", "backup.sql.invalid_schema", "skills"},
      {"missing column", "ALTER TABLE providers DROP COLUMN notes;", "backup.sql.missing_columns",
       "providers.notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh complete layout, so the change made by one does not carry over
    // to the next.
    Connection source = schema_connection();
    ASSERT_TRUE(source.execute_batch(c.change));
    auto r = import_sql_backup(db(), dump_of(source), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, c.key) << r.error().display();
    EXPECT_NE(r.error().en.find(c.named), std::string::npos) << r.error().en;
    EXPECT_EQ(setting(db(), "k"), "live");
    EXPECT_FALSE(fs::exists(backups()));
  }
}

TEST_F(SqlIoTest, ImportFileAndExportFile) {
  exec(db(), "INSERT INTO settings (key, value) VALUES ('k', 'first')");
  // Neither "out" nor "nested" exists yet, so the export has to create the parent folders.
  const fs::path target = home_.path() / "out" / "nested" / "dump.sql";
  ASSERT_TRUE(export_sql_to_file(db(), target));
  const std::string first = read_file(target);
  EXPECT_TRUE(first.starts_with("-- Tallowby SQLite 导出"));
  EXPECT_NE(first.find("'first'"), std::string::npos);

  exec(db(), "UPDATE settings SET value = 'second' WHERE key = 'k'");
  ASSERT_TRUE(export_sql_to_file(db(), target));
  EXPECT_NE(read_file(target).find("'second'"), std::string::npos);
  // The old value is gone, so the second export replaced the file and did not append to it.
  EXPECT_EQ(read_file(target).find("'first'"), std::string::npos);

  { std::ofstream(home_.path() / "plain-file") << "x"; }
  // A regular file stands where the parent folder would be, so no folder can be made there and the
  // export reports an I/O error naming the path.
  auto blocked = export_sql_to_file(db(), home_.path() / "plain-file" / "dump.sql");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);
  EXPECT_NE(blocked.error().text.find("plain-file"), std::string::npos);

  // Reading the file back brings the first state again.
  exec(db(), "UPDATE settings SET value = 'third' WHERE key = 'k'");
  auto r = import_sql_file(db(), target);
  ASSERT_TRUE(r) << r.error().display();
  // The file was last written while the value was 'second', so that is what comes back in place of
  // 'third'.
  EXPECT_EQ(setting(db(), "k"), "second");

  auto missing = import_sql_file(db(), home_.path() / "absent.sql");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  {
    // The required header is present, so only the last byte can be the reason for refusal: E9
    // opens a three-byte UTF-8 sequence that never continues.
    std::ofstream(home_.path() / "latin1.sql", std::ios::binary) << "-- Tallowby SQLite 导出\n\xE9";
  }
  auto latin1 = import_sql_file(db(), home_.path() / "latin1.sql");
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(latin1.error().text.starts_with("SQL 文件不是有效的 UTF-8 编码"))
      << latin1.error().text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, leaving permissions that compare directly with 0600.
  return st.st_mode & 0777;
}

TEST_F(SqlIoTest, ExportIsPrivateAlsoOverAReadableFile) {
  const fs::path fresh = home_.path() / "fresh.sql";
  ASSERT_TRUE(export_sql_to_file(db(), fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);

  // A file another local user could read before: the dump of every key must not stay so.
  const fs::path shared = home_.path() / "shared.sql";
  { std::ofstream(shared) << "old"; }
  // The mode is set explicitly because the one given at creation depends on the umask of the
  // process.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_TRUE(export_sql_to_file(db(), shared));
  EXPECT_EQ(mode_of(shared), 0600u);
  EXPECT_TRUE(read_file(shared).starts_with(std::string(kSqlDumpHeader)));
}

TEST_F(SqlIoTest, LeadingByteOrderMarksAreIgnored) {
  exec(db(), "INSERT INTO settings (key, value) VALUES ('k', 'exported')");
  const fs::path plain = home_.path() / "plain.sql";
  ASSERT_TRUE(export_sql_to_file(db(), plain));
  const std::string text = read_file(plain);
  const std::string bom = "\xEF\xBB\xBF";
  // Three marks show that all leading ones are skipped, not just the first.
  for (int marks : {1, 3}) {
    SCOPED_TRACE(marks);
    std::string prefixed;
    for (int i = 0; i < marks; ++i) {
      prefixed += bom;
    }
    const fs::path p = home_.path() / fmt::format("bom{}.sql", marks);
    { std::ofstream(p, std::ios::binary) << prefixed << text; }
    // The value is changed in each round; otherwise the second round would pass even if its import
    // did nothing.
    exec(db(), "UPDATE settings SET value = 'changed' WHERE key = 'k'");
    auto r = import_sql_file(db(), p);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(setting(db(), "k"), "exported");
  }
}

TEST_F(SqlIoTest, SqlTextLimitsAndEncoding) {
  // A sparse file one byte over the real limit is refused from its size, before any reading.
  const fs::path big = home_.path() / "big.sql";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, kMaxSqlImportBytes + 1);
  auto over = read_sql_file(big, kMaxSqlImportBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().key, "backup.sql.too_large");
  // Importing the file goes through the same limit, so it is refused with the same key as the
  // direct read.
  auto imported = import_sql_file(db(), big);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().key, "backup.sql.too_large");

  // Exactly at a limit is read (a small limit stands in for 512 MiB, the same comparison).
  const fs::path at = home_.path() / "at.sql";
  { std::ofstream(at) << std::string(64, 'x'); }
  auto read = read_sql_file(at, 64);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->size(), 64u);
  // The same 64 bytes are refused once the limit is 63, which fixes the boundary from both sides.
  EXPECT_FALSE(read_sql_file(at, 63));

  // A pipe is refused at once, never waited on for a writer.
  const fs::path pipe = home_.path() / "pipe.sql";
  // Nothing ever opens the other end, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = read_sql_file(pipe, 64);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().display(),
            pipe.string() + " is not a regular file (FIFO); nothing was changed");

  // The hex escape ends before the n, so the file holds five bytes, well under the limit of 64,
  // and only the FF byte makes it invalid.
  const fs::path bad = home_.path() / "bad.sql";
  { std::ofstream(bad, std::ios::binary) << "ok\xFFno"; }
  auto invalid = read_sql_file(bad, 64);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(invalid.error().text.find(bad.string()), std::string::npos) << invalid.error().text;
}

TEST(SqlImportSize, LimitIsInclusive) {
  // The check takes the size as a number, so the real limit is tested without a text of that
  // length.
  EXPECT_TRUE(check_sql_backup_size(kMaxSqlImportBytes, kMaxSqlImportBytes));
  auto over = check_sql_backup_size(kMaxSqlImportBytes + 1, kMaxSqlImportBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().key, "backup.sql.too_large");
  EXPECT_EQ(over.error().en, "SQL import exceeds the 512 MB size limit");
}

}  // namespace
}  // namespace tallowby::database
