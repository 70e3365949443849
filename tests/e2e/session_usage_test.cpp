// The session-usage import end to end: the headless program in a temp home with Claude Code
// logs imports them at start-up, answers the last-run time and runs an import on demand over
// the bridge, tells the interface of new rows, and imports nothing twice across a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <stdlib.h>
#include <zstd.h>

#include "database/sqlite.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// The time `second` seconds into the hour before now (recent enough that the start-up
// maintenance keeps its rows).
std::string hour_ago(int second) {
  // The sub-second part is floored away, so the fixed ".000" in the stamp is exact. With now at
  // 12:00:00.7, second 13 gives 11:00:13.000Z. The clock is read on each call, so the same
  // argument can give a later stamp in a later call.
  const auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                             std::chrono::hours(1)) +
                    std::chrono::seconds(second);
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // UTC, not local time, because the stamp ends in "Z"; a local hour here would shift the entry by
  // the zone's offset and could move it out of the recent window.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return stamp;
}

// A complete response logged `second` seconds into the hour before now.
std::string response(const std::string& id, int second, int output) {
  // Builds exactly one JSON object and its newline, since the log holds one entry per line. The id
  // goes in as the message id, and the tests look the row up as "session:" plus that id.
  return R"({"type":"assistant","uuid":"u-)" + id + R"(","parentUuid":null,"timestamp":")" +
         hour_ago(second) + R"(","sessionId":"sess-e2e","message":{"id":")" + id +
         R"(","model":"claude-sonnet-4-5-20250929","stop_reason":"end_turn",)"
         R"("content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":1000,)"
         R"("output_tokens":)" +
         std::to_string(output) +
         R"(,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}})" + "\n";
}

// Holds one temp home across several runs of the program, so a test can stop it and start it again
// on the same database and logs. Members are destroyed in reverse order, so main_ goes before the
// directory it runs in.
class SessionUsage : public ::testing::Test {
 protected:
  // Writes the log before any program runs, so the first start already has two responses to
  // import.
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    log_ = env_.home / ".claude" / "projects" / "-work-demo" / "sess-e2e.jsonl";
    fs::create_directories(log_.parent_path());
    // The temporary stream closes at the end of the statement, so both lines are on disk before
    // start() can launch the program.
    std::ofstream(log_, std::ios::binary) << response("msg_a", 1, 10) << response("msg_b", 2, 20);
  }

  void start(const std::string& name) {
    // A bridge.json left by the previous run would satisfy the wait below at once, with the
    // address of a program that has ended. Removing a file that isn't there is no error, which
    // covers the first start.
    fs::remove(env_.app_dir() / "bridge.json");
    // The new Program is built before the assignment destroys the old one, so a test calls stop()
    // between two starts; otherwise two processes would share one home.
    main_ =
        std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, dir_.path(), name);
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }

  // Waits for the process to end and requires exit code 0, so each run also checks that SIGTERM
  // leads to an orderly shutdown.
  void stop() {
    main_->signal(SIGTERM);
    EXPECT_EQ(main_->wait(kWait), 0) << main_->stderr_text();
  }

  // Waits until the start-up import has ended (the last-run time is a number).
  std::int64_t wait_last_sync() {
    std::int64_t ms = 0;
    // Polls until the answer is an integer; a failed call, an unreadable body or a null just means
    // another try. After kWait the expectation fails and the function returns 0.
    EXPECT_TRUE(eventually(
        [&] {
          auto r = invoke(bridge_, "get_session_usage_last_sync", "{}");
          auto v = json::parse(r.body);
          if (r.status == 200 && v && v->is_number_integer()) {
            ms = v->get<std::int64_t>();
            return true;
          }
          return false;
        },
        kWait));
    return ms;
  }

  // Runs an import and returns its summary. A body that isn't JSON gives a default Value, so the
  // caller's comparisons fail instead of an empty result being dereferenced.
  json::Value sync() {
    auto r = invoke(bridge_, "sync_session_usage", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }

  // Runs any query that yields one number, read from the program's database rather than over the
  // bridge; the rebuild test also uses it for a SUM.
  std::int64_t count(std::string_view sql) { return query_program_db(env_, sql); }

  TempDir dir_;
  ProgramEnv env_;
  fs::path log_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

// Follows the row count through one life of the log: 2 at start-up, 0 more on demand, 1 after an
// append, and still 3 after a restart.
TEST_F(SessionUsage, ImportsAtStartAndOnDemandOnceEach) {
  start("first");
  // The counts below read the database directly, so they must wait until the start-up pass has
  // ended.
  EXPECT_GT(wait_last_sync(), 0);
  // The start-up pass priced both responses and kept the file's cursor.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = 'session_log' AND "
                  "request_id IN ('session:msg_a', 'session:msg_b') AND "
                  "CAST(total_cost_usd AS REAL) > 0"),
            2);
  // The full path depends on the temp directory, so only the file name is matched. An offset above
  // 0 shows that the cursor moved past the start of the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_log_sync WHERE file_path LIKE '%sess-e2e.jsonl' "
                  "AND last_byte_offset > 0"),
            1);
  json::Value again = sync();
  EXPECT_EQ(again["imported"], 0) << json::dump_compact(again);
  // The file still counts as scanned although it yields nothing new.
  EXPECT_EQ(again["filesScanned"], 1);
  EXPECT_EQ(again["errors"], json::Value::array());

  // The stream must be open before the append is imported, or the event could pass before anyone
  // listens.
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  std::ofstream(log_, std::ios::binary | std::ios::app) << response("msg_c", 3, 30);
  // Moves the modification time clearly past the one seen by the earlier passes, even if the
  // append falls in the same clock tick. It comes after the stream has closed, as a later write
  // would reset the time.
  fs::last_write_time(log_, fs::file_time_type::clock::now() + 5s);
  json::Value appended = sync();
  EXPECT_EQ(appended["imported"], 1) << json::dump_compact(appended);
  EXPECT_TRUE(events.wait_event("usage-log-recorded", kWait));
  stop();

  // A restart reads nothing it has imported before.
  start("second");
  wait_last_sync();
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = 'session_log'"), 3);
  EXPECT_EQ(sync()["imported"], 0);
  stop();
}

// ---- Codex rollouts and an OpenCode database ----------------------------------------------------

// A Codex thread with `requests` model requests.
std::string rollout(const std::string& id, int requests) {
  // The thread id stands only in this first line, and the model only in the turn_context line
  // after it; the token counts below carry neither.
  std::string out = R"({"timestamp":")" + hour_ago(0) +
                    R"(","type":"session_meta","payload":{"id":")" + id +
                    R"(","cwd":"/w","originator":"codex_cli_rs"}})" + "\n";
  out += R"({"timestamp":")" + hour_ago(1) +
         R"(","type":"turn_context","payload":{"cwd":"/w","model":"gpt-5-codex"}})" + "\n";
  for (int i = 1; i <= requests; ++i) {
    out += R"({"timestamp":")" + hour_ago(10 * i) +
           R"(","type":"response_item","payload":{"type":"message","role":"user","content":[]}})" +
           "\n";
    // The totals accumulate while last_token_usage stays per request: for i = 2 the line, stamped
    // at second 23, says 2000 in and 20 out in total, but 1000 and 10 for the last request.
    out += R"({"timestamp":")" + hour_ago(10 * i + 3) +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(1000 * i) + R"(,"output_tokens":)" + std::to_string(10 * i) +
           R"(},"last_token_usage":{"input_tokens":1000,"cached_input_tokens":0,"output_tokens":10}}}})" +
           "\n";
  }
  return out;
}

// The bound is the worst-case compressed size, so the output always has room; the resize then cuts
// the buffer to the bytes really written.
std::string zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

// Adds three Codex threads and two OpenCode messages to the Claude Code log. The threads hold 2 +
// 1 + 1 requests, which gives the 4 rows and 3 files the test expects.
class CodexAndOpenCodeUsage : public SessionUsage {
 protected:
  void SetUp() override {
    // Must come first: it sets env_, from which the paths below are built.
    SessionUsage::SetUp();
    const fs::path codex = env_.home / ".codex";
    const fs::path day = codex / "sessions" / "2026" / "03" / "10";
    fs::create_directories(day);
    fs::create_directories(codex / "archived_sessions");
    auto name = [](const char* id) { return "rollout-2026-03-10T10-00-00-" + std::string(id) + ".jsonl"; };
    std::ofstream(day / name(kA), std::ios::binary) << rollout(kA, 2);
    // A thread with its compressed twin beside it: read once.
    std::ofstream(day / name(kB), std::ios::binary) << rollout(kB, 1);
    std::ofstream(day / (name(kB) + ".zst"), std::ios::binary) << zstd(rollout(kB, 1));
    // An archived thread, compressed.
    std::ofstream(codex / "archived_sessions" / (name(kC) + ".zst"), std::ios::binary)
        << zstd(rollout(kC, 1));

    opencode_ = dir_.path() / "opencode" / "opencode.db";
    fs::create_directories(opencode_.parent_path());
    auto db = database::Connection::open(opencode_);
    ASSERT_TRUE(db.has_value());
    // The creation time inside the JSON is an hour ago in milliseconds (3600000 ms), while the
    // table's own time_created column just gets 1.
    const std::string data =
        R"({"role":"assistant","modelID":"claude-x","tokens":{"input":5,"output":7,"reasoning":0,"cache":{"read":0,"write":0}},"time":{"created":)" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       3600000) +
        R"(,"completed":1}})";
    ASSERT_TRUE(db->execute_batch(
                      "CREATE TABLE session (id TEXT PRIMARY KEY, time_updated INTEGER);"
                      "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created "
                      "INTEGER, time_updated INTEGER, data TEXT);"
                      "INSERT INTO session VALUES ('s1', 10);")
                    .has_value());
    // Both messages carry the same data and differ only in their id, so two rows show that equal
    // usage isn't merged.
    for (const char* id : {"m1", "m2"}) {
      ASSERT_TRUE(
          db->execute("INSERT INTO message VALUES (?1, 's1', 1, 5, ?2)", {id, data}).has_value());
    }
    ::setenv("OPENCODE_DB", opencode_.c_str(), 1);
  }
  // The variable is set in the test's own process and would stay for later tests in the same run.
  // TearDown also runs when an ASSERT ends SetUp early.
  void TearDown() override { ::unsetenv("OPENCODE_DB"); }

  // The three ids differ only in the last digit. Each appears both in the file name and in the
  // thread's first line.
  static constexpr const char* kA = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51";
  static constexpr const char* kB = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52";
  static constexpr const char* kC = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a53";
  fs::path opencode_;
};

TEST_F(CodexAndOpenCodeUsage, OneRowPerRequestAndTheRebuildBringsTheSameRowsBack) {
  start("codex");
  wait_last_sync();
  const char* codex_rows =
      "SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = 'codex_session'";
  // Two requests from kA and one each from kB and kC; counting the compressed twin as well would
  // give 5.
  EXPECT_EQ(count(codex_rows), 4);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT request_id) FROM proxy_request_logs WHERE data_source = "
                  "'codex_session'"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = "
                  "'opencode_session'"),
            2);
  json::Value again = sync();
  EXPECT_EQ(again["imported"], 0) << json::dump_compact(again);
  EXPECT_EQ(again["errors"], json::Value::array()) << json::dump_compact(again);

  // A fingerprint of the rows that doesn't depend on their order, taken now to compare with the
  // rows after the rebuild.
  const std::int64_t ids_before = count(
      "SELECT SUM(LENGTH(request_id) * 7 + input_tokens) FROM proxy_request_logs WHERE "
      "data_source = 'codex_session'");
  auto r = invoke(bridge_, "rebuild_codex_usage", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rebuilt = json::parse(r.body);
  ASSERT_TRUE(rebuilt.has_value());
  // The sync just before found nothing new, so 4 here means the rebuild read the threads again
  // from their beginning.
  EXPECT_EQ((*rebuilt)["imported"], 4) << r.body;
  // One each for kA, kB and kC: the twin isn't counted apart, and neither are the Claude Code log
  // or the OpenCode database.
  EXPECT_EQ((*rebuilt)["filesScanned"], 3) << r.body;
  bool backup = false;
  std::error_code ec;
  // With the error code, a missing backups folder gives an empty loop instead of an exception, so
  // the test fails at the check on backup.
  for (const auto& e : fs::directory_iterator(env_.app_dir() / "backups", ec)) {
    backup = backup || e.path().filename().string().starts_with("db_backup_");
  }
  EXPECT_TRUE(backup);
  EXPECT_EQ(count(codex_rows), 4);
  EXPECT_EQ(count("SELECT SUM(LENGTH(request_id) * 7 + input_tokens) FROM proxy_request_logs "
                  "WHERE data_source = 'codex_session'"),
            ids_before);
  // The other tools' rows and cursors stayed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE data_source = "
                  "'opencode_session'"),
            2);
  stop();
}

}  // namespace
}  // namespace tallowby::e2e
