// The readers of the tools that keep sessions in databases: 2,000 Antigravity conversations
// (index rows, one conversation database and one transcript each) and an OpenCode database of
// 5,000 sessions. Prints their cold and warm listings against the warm target and the peak RSS.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/proc_status.hpp"
#include "database/sqlite.hpp"
#include "session_manager/providers/agy/listing.hpp"
#include "session_manager/providers/opencode/sessions.hpp"

namespace fs = std::filesystem;
using namespace tallowby;
using Clock = std::chrono::steady_clock;

namespace {

// The clock is steady, so a change of the system time during a listing cannot distort the figure.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A target of 0 means there is none, and only the time is printed. A value equal to its target
// counts as met.
void report(const char* what, double value, double target) {
  if (target > 0) {
    std::printf("%-34s %10.1f ms   target <= %.0f ms: %s\n", what, value, target,
                value <= target ? "met" : "missed");
  } else {
    std::printf("%-34s %10.1f ms\n", what, value);
  }
}

// Builds the folder that the listing reads: one index database, then for each conversation a small
// database and a transcript, tied together by the same id.
void make_agy_store(const fs::path& cli, int conversations) {
  // SQLite creates a missing database file but not its folder, so this comes before the first
  // open. It also creates `cli` itself, where the index goes.
  fs::create_directories(cli / "conversations");
  auto index = database::Connection::open(cli / "conversation_summaries.db").value();
  (void)index.execute_batch(
      "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, workspace_uris "
      "TEXT, preview TEXT, last_modified_time TEXT, step_count INTEGER, nesting_depth INTEGER, "
      "agent_name TEXT); BEGIN");
  // The batch above ends in BEGIN, so all index rows go into one transaction instead of a commit
  // per row. Other connections see them only after the COMMIT below the loop.
  for (int i = 0; i < conversations; ++i) {
    const auto id = "conv-" + std::to_string(i);
    (void)index.execute(
        "INSERT INTO conversation_summaries VALUES (?1, ?2, '[\"file:///work/p\"]', 'preview', "
        "'2026-03-01 10:00:00.5', 4, 0, '')",
        {id, "Conversation " + std::to_string(i)});
    auto db = database::Connection::open(cli / "conversations" / (id + ".db")).value();
    (void)db.execute_batch(
        "CREATE TABLE trajectory_meta (trajectory_type INTEGER); INSERT INTO trajectory_meta "
        "VALUES (21)");
    const auto t = cli / "brain" / id / ".system_generated/logs/transcript_full.jsonl";
    fs::create_directories(t.parent_path());
    // The temporary stream closes at the end of the statement, so the transcript is written out
    // before any listing starts.
    std::ofstream(t) << R"({"step_index":0,"type":"USER_INPUT","content":"count the trees"})"
                     << "\n";
  }
  (void)index.execute_batch("COMMIT");
}

// One transaction holds every insert: 5,000 sessions with 4 messages each make 25,000 rows.
void make_opencode_db(const fs::path& db, int sessions) {
  fs::create_directories(db.parent_path());
  auto c = database::Connection::open(db).value();
  (void)c.execute_batch(
      "CREATE TABLE session_v2 (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created "
      "INTEGER, time_updated INTEGER);"
      "CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT, type TEXT, "
      "time_created INTEGER, time_updated INTEGER, seq INTEGER, data TEXT);"
      "CREATE INDEX session_message_session ON session_message (session_id); BEGIN");
  for (int i = 0; i < sessions; ++i) {
    const auto id = "ses_" + std::to_string(i);
    (void)c.execute("INSERT INTO session_v2 VALUES (?1, ?2, '/work/p', ?3, ?3)",
                    {id, "Session " + std::to_string(i), 1700000000000 + i});
    // Ids and times derive from both counters: message 3 of session 10 is `ses_10_3` at
    // 1700000000013 with seq 3. The session number in the id keeps the primary key unique.
    for (int m = 0; m < 4; ++m) {
      (void)c.execute(
          "INSERT INTO session_message VALUES (?1, ?2, 'user', ?3, ?3, ?4, '{\"text\":\"hi\"}')",
          {id + "_" + std::to_string(m), id, 1700000000000 + i + m, m});
    }
  }
  (void)c.execute_batch("COMMIT");
}

}  // namespace

// Both stores are built before a clock starts, so the timings cover the listings alone. The caller
// owns `root` and removes it afterwards.
void bench_database_readers(const fs::path& root) {
  const auto home = root / "db-home";
  const auto cli = home / ".gemini/antigravity-cli";
  make_agy_store(cli, 2000);
  const auto opencode_db = home / ".local/share/opencode/opencode.db";
  make_opencode_db(opencode_db, 5000);

  // The root is the `brain` folder that holds the transcripts; the index and the conversation
  // databases lie beside it under `cli`.
  const std::vector<tools::antigravity::AgyStoreRoot> stores = {
      {tools::antigravity::AgyStoreKind::DefaultCli, std::nullopt, cli / "brain"}};
  auto t = Clock::now();
  auto agy = session_manager::providers::agy::list_agy_stores(stores);
  report("agy cold listing", ms_since(t), 0);
  std::printf("  listed %zu conversations\n", agy.size());
  // The clock restarts after the printing above, and nothing on disk changes between the two
  // listings.
  t = Clock::now();
  agy = session_manager::providers::agy::list_agy_stores(stores);
  report("agy warm listing", ms_since(t), 500);

  bool incomplete = false;
  // Only `opencode.db` and its parent folder were created, so this folder does not exist and the
  // sessions listed come from the database.
  const auto storage = home / ".local/share/opencode/storage";
  t = Clock::now();
  auto oc = session_manager::providers::opencode::scan_opencode_sessions(storage, opencode_db,
                                                                         incomplete);
  report("opencode cold listing", ms_since(t), 0);
  std::printf("  listed %zu sessions\n", oc.size());
  t = Clock::now();
  oc = session_manager::providers::opencode::scan_opencode_sessions(storage, opencode_db,
                                                                    incomplete);
  report("opencode warm listing", ms_since(t), 500);
  // VmHWM is a high-water mark of the whole process, so building the stores counts towards it too.
  std::printf("%-34s %10.1f MiB\n", "peak RSS (whole run)", bench::proc_status_mib("VmHWM"));
}
