// The importers over other tools' SQLite stores, made at test time in the tools' own schemas:
// OpenCode (older, newer and mixed layouts, a change only in the write-ahead log), ZCode (with
// and without its error columns, a request still running, a row that fails), MCode (models from
// the history tables, timing that arrives a run later, a damaged token column).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/mcode.hpp"
#include "services/usage/session_import/opencode.hpp"
#include "services/usage/session_import/zcode.hpp"
#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Builds throwaway SQLite stores under the fixture's temporary directory, runs an importer over
// each and reads the result back from proxy_request_logs in the test database. A test usually
// syncs the same store more than once, changing it or the test database in between. The OpenCode
// and ZCode syncs get a fresh snapshot() each time, so a run sees the cursors the run before it
// left, while the MCode sync takes no cursors. The counts of imported and skipped messages and the
// presence of cursors then show what was read again. Row holds the columns these checks need, in
// the order of the SELECT that fills it.
struct Row {
  std::string request_id, model, provider_id;
  std::int64_t input = 0, output = 0, cache_read = 0, status = 0, latency = 0;
  std::optional<std::int64_t> first_token;
  std::optional<std::string> error;
  std::string total_cost;
};

class ToolDbImportTest : public testing::ImporterFixture {
 protected:
  // The connection is handed to the caller, whose scope decides how long it lives. Most tests put
  // it in a block so that it is gone before the sync; those about the write-ahead log and MCode
  // keep it while the importer reads.
  database::Connection tool_db(const fs::path& p) {
    fs::create_directories(p.parent_path());
    auto c = database::Connection::open(p);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // ASSERT_TRUE needs a void function, and on failure it leaves only this helper. A refused batch
  // is therefore reported together with its SQL, and the test goes on to its own checks.
  static void run_sql(database::Connection& c, std::string_view sql) {
    auto st = c.execute_batch(sql);
    ASSERT_TRUE(st.has_value()) << st.error().display() << "\n" << sql;
  }

  // Rows come back sorted by request id as text, so a test can index them: ZCode's r1 to r4 are at
  // 0 to 3. All rows of the source are returned, including those from earlier syncs in the same
  // test.
  std::vector<Row> rows(std::string_view source) {
    auto guard = *db_->lock_conn();
    return *guard->query_map(
        "SELECT request_id, model, provider_id, input_tokens, output_tokens, cache_read_tokens, "
        "status_code, latency_ms, first_token_ms, error_message, total_cost_usd FROM "
        "proxy_request_logs WHERE data_source = ?1 ORDER BY request_id",
        {source}, [](const database::Row& r) -> Result<Row> {
          // The values fill Row by position. A column added to the SELECT has to go at the same
          // place here and in the struct, or later values land in the wrong fields.
          return Row{TRY(r.get_text(0)),     TRY(r.get_text(1)),     TRY(r.get_text(2)),
                     TRY(r.get_i64(3)),      TRY(r.get_i64(4)),      TRY(r.get_i64(5)),
                     TRY(r.get_i64(6)),      TRY(r.get_i64(7)),      TRY(r.get_opt_i64(8)),
                     TRY(r.get_opt_text(9)), TRY(r.get_text(10))};
        });
  }
};

// ---- OpenCode --------------------------------------------------------------------------------

constexpr const char* kOpenCodeV1 =
    "CREATE TABLE session (id TEXT PRIMARY KEY, time_created INTEGER, time_updated INTEGER);"
    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
    "time_updated INTEGER, data TEXT);";
// The newer layout has a type column on each message, where the older one tells the kind only
// through the role in the JSON data.
constexpr const char* kOpenCodeV2 =
    "CREATE TABLE session_v2 (id TEXT PRIMARY KEY, time_created INTEGER, time_updated INTEGER);"
    "CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT, type TEXT, time_created "
    "INTEGER, time_updated INTEGER, data TEXT);";

// Builds one finished assistant message. The extra text is pasted in after the time object, so it
// must be empty or start with a comma, as in ,"cost":0.0123. The result goes between single quotes
// in SQL, so it must not contain one.
std::string oc_data(const std::string& extra, int input = 100, int output = 100,
                    int reasoning = 50) {
  return R"({"role":"assistant","modelID":"claude-x","tokens":{"input":)" + std::to_string(input) +
         R"(,"output":)" + std::to_string(output) + R"(,"reasoning":)" +
         std::to_string(reasoning) +
         R"(,"cache":{"read":10,"write":0}},"time":{"created":1773136800000,"streamed":1773136802500,"completed":1773136809000})" +
         extra + "}";
}

TEST_F(ToolDbImportTest, OpenCodeV1MessagesBecomeRowsOnceAndTheWalCountsAsAChange) {
  const fs::path p = tmp_.path() / "opencode" / "opencode.db";
  // Nothing has been created at this path yet. A missing store gives a result with zero files
  // scanned, not an error.
  EXPECT_EQ(sync_opencode_session_usage(*db_, p, snapshot())->files_scanned, 0u);
  {
    auto c = tool_db(p);
    run_sql(c, kOpenCodeV1);
    run_sql(c, "INSERT INTO session VALUES ('s1', 1, 10)");
    run_sql(c, "INSERT INTO message VALUES ('m1', 's1', 1, 5, '" + oc_data(R"(,"cost":0.0123)") +
                   "')");
    // A user message, an unfinished one and one without tokens give nothing.
    run_sql(c,
            R"(INSERT INTO message VALUES ('m2', 's1', 2, 6, '{"role":"user","tokens":{"input":5}}'))");
    // Its time object has created but neither streamed nor completed, which is what makes m3 the
    // unfinished one.
    run_sql(c,
            R"(INSERT INTO message VALUES ('m3', 's1', 3, 7, '{"role":"assistant","tokens":{"input":5},"time":{"created":1}}'))");
    // Data that does not parse as JSON yields no row, and it does not stop m1 from being imported
    // either.
    run_sql(c, "INSERT INTO message VALUES ('m4', 's1', 4, 8, 'not json')");
  }
  auto first = sync_opencode_session_usage(*db_, p, snapshot());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->imported, 1u);
  auto r = rows("opencode_session");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].request_id, "opencode_session:s1:m1");
  EXPECT_EQ(r[0].output, 150);  // reasoning counts as output
  // 1773136802500 - 1773136800000 = 2500; measuring to the completed time would have given 9000.
  EXPECT_EQ(r[0].latency, 2500);  // streamed, not completed
  EXPECT_EQ(r[0].total_cost, "0.0123");

  auto unchanged = sync_opencode_session_usage(*db_, p, snapshot());
  EXPECT_EQ(unchanged->files_scanned, 1u);
  // The store is still counted as scanned, but m1 does not even show up as skipped. A session that
  // was read again would have reported it there, as the last sync of this test does.
  EXPECT_EQ(unchanged->imported + unchanged->skipped, 0u);

  // A new message written only into the write-ahead log so far.
  {
    auto c = tool_db(p);
    // With automatic checkpoints off, the commits below stay in the log. SQLite checkpoints and
    // removes the log when the last connection closes, so the sync has to run inside this block
    // while c is open.
    run_sql(c, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    run_sql(c, "INSERT INTO message VALUES ('m5', 's1', 9, 20, '" + oc_data("") + "')");
    // The session's own time moves from 10 to 20 along with the new message, so it is later than
    // at the first sync.
    run_sql(c, "UPDATE session SET time_updated = 20 WHERE id = 's1'");
    fs::path wal = p;
    // Appending with += keeps this one file name, opencode.db-wal, which is what SQLite uses; the
    // / operator would have made a directory level of it.
    wal += "-wal";
    ASSERT_TRUE(fs::exists(wal));
    touch(wal);
    auto again = sync_opencode_session_usage(*db_, p, snapshot());
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->imported, 1u);
    EXPECT_EQ(again->skipped, 1u);  // m1 again, found by its request id
  }
}

// Messages are written in batches; a message the database refuses is told on its own, the
// others of its batch stay written, and only its session (and the database) is read again.
TEST_F(ToolDbImportTest, OpenCodeARefusedMessageIsToldAloneAndOnlyItsSessionIsReadAgain) {
  const fs::path p = tmp_.path() / "opencode" / "opencode.db";
  {
    auto c = tool_db(p);
    run_sql(c, kOpenCodeV1);
    // One transaction spans all the inserts up to the COMMIT below, so the 1203 messages do not
    // each pay for a commit of their own.
    run_sql(c,
            "BEGIN; INSERT INTO session VALUES ('big', 1, 2000); INSERT INTO session VALUES "
            "('small', 1, 3000)");
    for (int i = 0; i < 1200; ++i) {  // more than two batches
      run_sql(c, "INSERT INTO message VALUES ('m" + std::to_string(i) + "', 'big', " +
                     std::to_string(i) + ", 1000, '" + oc_data("") + "')");
    }
    for (int i = 0; i < 3; ++i) {
      run_sql(c, "INSERT INTO message VALUES ('s" + std::to_string(i) + "', 'small', " +
                     std::to_string(i) + ", 2000, '" + oc_data("") + "')");
    }
    run_sql(c, "COMMIT");
  }
  {
    // A TEMP trigger exists only on the connection that made it, so it has to be created through
    // db_, which the sync also writes with. RAISE(ABORT) undoes just the refused statement and
    // keeps the earlier ones of the transaction; RAISE(ROLLBACK) would take the rest of the batch
    // with it. The block ends the guard before the sync starts.
    auto guard = *db_->lock_conn();
    ASSERT_TRUE(guard->execute_batch(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON proxy_request_logs WHEN NEW.request_id = "
        "'opencode_session:small:s1' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto first = sync_opencode_session_usage(*db_, p, snapshot());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // All 1200 messages of big plus s0 and s2 of small. The refused s1 is counted as skipped and
  // also named in the errors.
  EXPECT_EQ(first->imported, 1202u);
  EXPECT_EQ(first->skipped, 1u);
  ASSERT_EQ(first->errors.size(), 1u);
  EXPECT_TRUE(first->errors[0].starts_with("OpenCode 消息插入失败 opencode_session:small:s1: "))
      << first->errors[0];
  EXPECT_EQ(rows("opencode_session").size(), 1202u);
  const auto cursors = snapshot();
  // The value is the session's time_updated, 2000, and not the 1000 carried by its messages.
  EXPECT_EQ(cursors.at(p.string() + ":big").last_modified, 2000);
  // Neither the session with the refused message nor the whole database gets a cursor. If either
  // had one, the next sync could pass over s1 and it would stay lost.
  EXPECT_FALSE(cursors.contains(p.string() + ":small"));
  EXPECT_FALSE(cursors.contains(p.string()));

  {
    auto guard = *db_->lock_conn();
    ASSERT_TRUE(guard->execute_batch("DROP TRIGGER refuse"));
  }
  auto again = sync_opencode_session_usage(*db_, p, snapshot());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Only s1 is new. The 1200 messages of big appear in neither count, because the cursor of that
  // session still matches and it is not read.
  EXPECT_EQ(again->imported, 1u);
  EXPECT_EQ(again->skipped, 2u);  // the small session's other two, found by their ids
  EXPECT_TRUE(again->errors.empty());
  EXPECT_EQ(rows("opencode_session").size(), 1203u);
  // The database's own cursor is written once a run ends with no message refused.
  EXPECT_TRUE(snapshot().contains(p.string()));
}

// Each block uses its own directory, so the stores have separate cursor keys. They share one test
// database, though, and rows imported by an earlier block are still there in a later one.
TEST_F(ToolDbImportTest, OpenCodeLayouts) {
  {
    // Only session_v2 without session_message reads as the older layout; no tables fail.
    const fs::path p = tmp_.path() / "a" / "opencode.db";
    auto c = tool_db(p);
    // The tables of the older layout are missing here, so its session query cannot be prepared.
    // The sync returns that as an error instead of reporting an empty store.
    run_sql(c, "CREATE TABLE session_v2 (id TEXT, time_updated INTEGER)");
    auto r = sync_opencode_session_usage(*db_, p, snapshot());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("准备会话查询失败"), std::string::npos);
  }
  {
    const fs::path p = tmp_.path() / "b" / "opencode.db";
    auto c = tool_db(p);
    run_sql(c, kOpenCodeV2);
    run_sql(c, "INSERT INTO session_v2 VALUES ('s2', 1, 10)");
    run_sql(c, "INSERT INTO session_message VALUES ('a', 's2', 'assistant', 1, 5, '" +
                   oc_data("") + "')");
    run_sql(c,
            R"(INSERT INTO session_message VALUES ('c', 's2', 'compaction', 2, 6, '{"tokens":{"input":7},"status":"completed"}'))");
    run_sql(c,
            R"(INSERT INTO session_message VALUES ('d', 's2', 'compaction', 3, 7, '{"tokens":{"input":7},"status":"pending"}'))");
    auto r = sync_opencode_session_usage(*db_, p, snapshot());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The assistant message a and the completed compaction c. The pending compaction d has the
    // same tokens as c, so its status alone keeps it out. Neither compaction carries a role in its
    // data.
    EXPECT_EQ(r->imported, 2u);
  }
  {
    // Both layouts: a message in both tables counts once.
    const fs::path p = tmp_.path() / "c" / "opencode.db";
    auto c = tool_db(p);
    run_sql(c, kOpenCodeV1);
    run_sql(c, kOpenCodeV2);
    run_sql(c, "INSERT INTO session VALUES ('s3', 1, 10)");
    run_sql(c, "INSERT INTO session_v2 VALUES ('s3', 1, 10)");
    // Id, session and times are the same in both tables and only the input differs, 11 here and 22
    // in the newer table, so the stored number tells which copy was taken.
    run_sql(c, "INSERT INTO message VALUES ('same', 's3', 1, 5, '" + oc_data("", 11) + "')");
    run_sql(c, "INSERT INTO session_message VALUES ('same', 's3', 'assistant', 1, 5, '" +
                   oc_data("", 22) + "')");
    auto r = sync_opencode_session_usage(*db_, p, snapshot());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->imported, 1u);
    auto stored = rows("opencode_session");
    // Searched by id because the rows of the second block are in the result as well.
    auto it = std::find_if(stored.begin(), stored.end(),
                           [](const Row& x) { return x.request_id == "opencode_session:s3:same"; });
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(it->input, 22);  // the newer table first at equal times
    // A store with both layouts also leaves a cursor under its path plus this suffix, apart from
    // the one for the database.
    EXPECT_TRUE(snapshot().contains(p.string() + ":mixed-v1-v2-since"));
  }
}

// ---- ZCode -----------------------------------------------------------------------------------

std::string zcode_schema(bool error_columns) {
  // The inserts name no columns, so their values must match this list in number and order: 13
  // without the error columns, 16 with them. The error columns come last so that the first 13 stay
  // in place.
  return std::string(
             "CREATE TABLE model_usage (id TEXT PRIMARY KEY, provider_id TEXT, model_id TEXT, "
             "input_tokens INTEGER, output_tokens INTEGER, reasoning_tokens INTEGER, "
             "cache_read_input_tokens INTEGER, cache_creation_input_tokens INTEGER, duration_ms "
             "INTEGER, time_to_first_token_ms INTEGER, status TEXT, started_at INTEGER, "
             "session_id TEXT") +
         (error_columns ? ", error_type TEXT, error_code TEXT, error_message TEXT" : "") + ");";
}

TEST_F(ToolDbImportTest, ZCodeRowsStatusesAndErrorTexts) {
  const fs::path p = tmp_.path() / "zcode" / "cli" / "db" / "db.sqlite";
  EXPECT_EQ(sync_zcode_db(*db_, p, snapshot())->files_scanned, 0u);
  {
    auto c = tool_db(p);
    run_sql(c, zcode_schema(true));
    // r2, r3 and r5 all have zero tokens. The error status makes r2 and r3 worth a row, while r5
    // is completed with nothing used and is the one skipped.
    run_sql(c,
            "INSERT INTO model_usage VALUES ('r1', NULL, 'glm-5', 1000, 20, 5, 600, 100, 1200, "
            "300, NULL, 1773136800000, 'z1', NULL, NULL, NULL);"
            "INSERT INTO model_usage VALUES ('r2', 'zp', 'glm-5', 0, 0, 0, 0, 0, NULL, NULL, "
            "'error', 1773136800000, 'z1', 'RateLimit', '429', NULL);"
            "INSERT INTO model_usage VALUES ('r3', NULL, NULL, 0, 0, 0, 0, 0, NULL, NULL, "
            "'error', NULL, 'z1', NULL, NULL, '  boom  ');"
            "INSERT INTO model_usage VALUES ('r4', NULL, 'glm-5', 5, 5, 0, 0, 0, NULL, NULL, "
            "'cancelled', NULL, 'z1', NULL, NULL, NULL);"
            "INSERT INTO model_usage VALUES ('r5', NULL, 'glm-5', 0, 0, 0, 0, 0, NULL, NULL, "
            "'completed', NULL, 'z1', NULL, NULL, NULL);");
  }
  auto r = sync_zcode_db(*db_, p, snapshot());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->imported, 4u);
  EXPECT_EQ(r->skipped, 1u);  // the blank row
  auto stored = rows("zcode_session");
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].input, 300);  // 1000 - 600 read - 100 written
  // A NULL status is recorded as a success.
  EXPECT_EQ(stored[0].status, 200);
  EXPECT_FALSE(stored[0].error.has_value());
  // Stands in for the NULL provider of r1; r2 names its own provider and keeps it.
  EXPECT_EQ(stored[0].provider_id, "_zcode_session");
  EXPECT_EQ(stored[1].status, 500);
  // Without a message the text is put together from the type and the code. r3 has only a message,
  // which is stored with its outer spaces removed.
  EXPECT_EQ(stored[1].error, "RateLimit (429)");
  EXPECT_EQ(stored[1].provider_id, "zp");
  EXPECT_EQ(stored[2].error, "boom");
  EXPECT_EQ(stored[2].model, "unknown");
  EXPECT_EQ(stored[3].status, 499);
  // Unchanged: not opened again.
  EXPECT_EQ(sync_zcode_db(*db_, p, snapshot())->imported, 0u);
}

TEST_F(ToolDbImportTest, ZCodeRunningRequestAndAFailedRowKeepTheCursor) {
  const fs::path p = tmp_.path() / "zcode" / "cli" / "db" / "db.sqlite";
  {
    auto c = tool_db(p);
    run_sql(c, zcode_schema(false));
    run_sql(c,
            "INSERT INTO model_usage VALUES ('a', NULL, 'glm', 10, 1, 0, 0, 0, 5, 1, 'completed', "
            "NULL, 's'); INSERT INTO model_usage VALUES ('b', NULL, 'glm', 10, 1, 0, 0, 0, 5, 1, "
            "'running', NULL, 's');");
  }
  auto busy = sync_zcode_db(*db_, p, snapshot());
  ASSERT_TRUE(busy.has_value()) << busy.error().display();
  EXPECT_EQ(busy->imported, 1u);
  // The finished request a is imported at once, but the running b marks the file as deferred. No
  // cursor is written, so the next sync opens the store again and can pick b up.
  EXPECT_EQ(busy->deferred_files, 1u);
  EXPECT_FALSE(snapshot().contains(p.string()));
  {
    auto c = tool_db(p);
    run_sql(c, "UPDATE model_usage SET status = 'completed' WHERE id = 'b'");
    run_sql(c,
            "INSERT INTO model_usage VALUES ('c', NULL, 'glm', 10, 1, 0, 0, 0, 5, 1, 'completed', "
            "NULL, 's')");
  }
  // A plain trigger belongs to the database schema, so unlike a TEMP one it applies to whichever
  // connection writes the row.
  exec_batch(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON proxy_request_logs WHEN NEW.request_id = "
      "'zcode_session:c' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = sync_zcode_db(*db_, p, snapshot());
  ASSERT_TRUE(failed.has_value()) << failed.error().display();
  EXPECT_EQ(failed->imported, 1u);  // b; a has its receipt
  ASSERT_EQ(failed->errors.size(), 1u);
  EXPECT_NE(failed->errors[0].find("ZCode 用量插入失败 c"), std::string::npos);
  // A refused row holds the cursor back just as a running request does; otherwise c would not be
  // tried again after the trigger is gone.
  EXPECT_FALSE(snapshot().contains(p.string()));
  exec_batch("DROP TRIGGER refuse_c");
  auto done = sync_zcode_db(*db_, p, snapshot());
  // Only c is left to import, as a and b were taken in the earlier runs. With nothing running or
  // refused, the cursor is written at last.
  EXPECT_EQ(done->imported, 1u);
  EXPECT_TRUE(snapshot().contains(p.string()));
}

// ---- MCode -----------------------------------------------------------------------------------

constexpr const char* kMcodeSchema =
    "CREATE TABLE local_runtime_token_usage (id INTEGER PRIMARY KEY, session_id TEXT, turn_id "
    "TEXT, model TEXT, ts INTEGER, input_tokens INTEGER, output_tokens INTEGER, reasoning_tokens "
    "INTEGER, cache_read_tokens INTEGER, cache_write_tokens INTEGER, cost_usd REAL);"
    "CREATE TABLE local_runtime_pi_history_rows (session_id TEXT, created_at_ms INTEGER, role "
    "TEXT, data_json TEXT);"
    "CREATE TABLE local_runtime_messages (session_id TEXT, pi_history_json TEXT);"
    "CREATE TABLE local_runtime_message_rows (session_id TEXT, role TEXT, turn_id TEXT, "
    "created_at_ms INTEGER, data_json TEXT);";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(ToolDbImportTest, MCodeRowsModelsCostsAndTimingThatArrivesLater) {
  const fs::path p = tmp_.path() / ".minimax" / "v2" / "sqlite" / "runtime-state.sqlite";
  EXPECT_EQ(sync_mcode_db(*db_, p)->files_scanned, 0u);
  // Taken from the clock, one minute back, so the rows are recent and never in the future whenever
  // the test runs. The offsets +1 and +2 tie rows 2 and 3 to the history entries with the same
  // times.
  const std::int64_t recent = now_ms() - 60'000;
  auto c = tool_db(p);
  run_sql(c, kMcodeSchema);
  // fmt turns each doubled brace into a single one, which the JSON needs; {0}, {1} and {2} are the
  // three times. Rows 2 and 3 have no model, and each finds it in a different history table. Row 4
  // has a NULL input count.
  run_sql(c, fmt::format(
                 "INSERT INTO local_runtime_token_usage VALUES (1, 's', 't1', 'openai/gpt-5', {0}, "
                 "100, 4000000000, 1000000000, 0, 0, 0.0);"
                 "INSERT INTO local_runtime_token_usage VALUES (2, 's', 't2', NULL, {1}, 10, 5, 0, "
                 "0, 0, NULL);"
                 "INSERT INTO local_runtime_token_usage VALUES (3, 's', 't3', NULL, {2}, 10, 5, 0, "
                 "0, 0, -1);"
                 "INSERT INTO local_runtime_token_usage VALUES (4, 's', 't4', 'm', {2}, NULL, 5, "
                 "0, 0, 0, NULL);"
                 "INSERT INTO local_runtime_pi_history_rows VALUES ('s', {1}, 'assistant', "
                 "'{{\"model\":\"vendor/kimi-k2\"}}');"
                 "INSERT INTO local_runtime_messages VALUES ('s', '[{{\"role\":\"assistant\","
                 "\"timestamp\":{2},\"model\":\"minimax-m2\"}}]');",
                 recent, recent + 1, recent + 2));
  auto first = sync_mcode_db(*db_, p);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->imported, 3u);
  // The row with a NULL token column is skipped and named; the rows after it still come in.
  EXPECT_EQ(first->skipped, 1u);
  ASSERT_EQ(first->errors.size(), 1u);
  EXPECT_NE(first->errors[0].find("4"), std::string::npos);
  auto r = rows("mcode_session");
  ASSERT_EQ(r.size(), 3u);
  // The model named in the usage row itself loses its openai/ prefix.
  EXPECT_EQ(r[0].model, "gpt-5");
  // Output and reasoning make 4000000000 + 1000000000 = 5000000000, which is held at the largest
  // unsigned 32-bit value.
  EXPECT_EQ(r[0].output, 4294967295);
  EXPECT_EQ(r[0].total_cost, "0");
  EXPECT_EQ(r[1].model, "vendor/kimi-k2");  // from history: no prefix removed
  EXPECT_EQ(r[2].model, "minimax-m2");
  EXPECT_EQ(r[0].latency, 0);

  // The message row of request 1 arrives a run later: its timing is filled in then.
  run_sql(c, fmt::format("INSERT INTO local_runtime_message_rows VALUES ('s', 'assistant', 't1', "
                         "{}, '{{\"usage\":{{\"input_tokens\":100,\"output_tokens\":4000000000,"
                         "\"request_duration_ms\":1234.5,\"decode_duration_ms\":1000}}}}')",
                         recent));
  auto second = sync_mcode_db(*db_, p);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // Filling in the timing counts as neither imported nor skipped, and the damaged row 4 is not
  // reported a second time.
  EXPECT_EQ(second->imported + second->skipped, 0u);
  r = rows("mcode_session");
  // 1234.5 ms is rounded up to whole milliseconds.
  EXPECT_EQ(r[0].latency, 1235);
  // The time to the first token is the request time less the decode time, 1235 - 1000 = 235.
  EXPECT_EQ(r[0].first_token, 235);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
