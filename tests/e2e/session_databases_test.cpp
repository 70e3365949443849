// The readers of the tools that keep sessions in databases (Antigravity, OpenCode, ZCode, Hermes,
// MCode) end to end: the headless program in a temp home holding one session of each syncs the
// search index over the bridge and finds a phrase that only each reader yields.

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/sqlite.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

void sql(const fs::path& db, std::string_view text) {
  fs::create_directories(db.parent_path());
  auto c = database::Connection::open(db).value();
  ASSERT_TRUE(c.execute_batch(text)) << db;
}

TEST(SessionDatabases, IndexSyncFindsEachReadersPhraseWithItsProvider) {
  tallowby::testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  tallowby::testing::ScopedEnv no_opencode_db("OPENCODE_DB", std::nullopt);
  tallowby::testing::ScopedEnv no_minimax("MINIMAX_DATA_DIR", std::nullopt);
  tallowby::testing::ScopedEnv no_mavis("MAVIS_DATA_DIR", std::nullopt);
  tallowby::testing::ScopedEnv no_t3("T3CODE_HOME", std::nullopt);
  TempDir root;
  ProgramEnv env;
  env.home = root.path() / "home";
  env.runtime_dir = root.path() / "run";
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);

  const auto transcript = env.home /
                          ".gemini/antigravity-cli/brain/CONV-1/.system_generated/logs/"
                          "transcript_full.jsonl";
  fs::create_directories(transcript.parent_path());
  std::ofstream(transcript)
      << R"({"step_index":0,"type":"USER_INPUT","content":"<USER_REQUEST>count the birds</USER_REQUEST>"})"
      << "\n"
      << R"({"step_index":1,"type":"PLANNER_RESPONSE","source":"MODEL","content":"a gannet colony nests here"})"
      << "\n";
  sql(env.home / ".local/share/opencode/opencode.db", R"sql(
CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, time_updated INTEGER);
CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);
CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);
INSERT INTO session VALUES ('ses_1', 'birds', '/w', 1700000000000, 1700000000000);
INSERT INTO message VALUES ('msg_1', 'ses_1', 1700000000000, '{"role":"assistant"}');
INSERT INTO part VALUES ('prt_1', 'msg_1', 'ses_1', 1700000000000, '{"type":"text","text":"a kestrel nest on the tower"}');
)sql");
  sql(env.home / ".zcode/cli/db/db.sqlite", R"sql(
CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER,
  time_updated INTEGER, time_deleted INTEGER, parent_id TEXT, task_type TEXT);
CREATE TABLE message (id TEXT, session_id TEXT, sequence INTEGER, data TEXT);
CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, sequence INTEGER, data TEXT);
INSERT INTO session VALUES ('z1', 'birds', '/w', 1, 2, NULL, NULL, 'interactive');
INSERT INTO message VALUES ('zm', 'z1', 1, '{"role":"user"}');
INSERT INTO part VALUES ('zp', 'zm', 'z1', 1, '{"type":"text","text":"a heron marsh at dawn"}');
)sql");
  sql(env.home / ".hermes/state.db", R"sql(
CREATE TABLE sessions (id TEXT, title TEXT, started_at REAL);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT,
  timestamp REAL, active INTEGER);
INSERT INTO sessions VALUES ('h1', 'birds', 1700000000);
INSERT INTO messages VALUES (1, 'h1', 'user', 'a puffin cliff in the fog', 1700000000, 1);
)sql");
  sql(env.home / ".minimax/v2/sqlite/runtime-state.sqlite", R"sql(
CREATE TABLE local_runtime_sessions (session_id TEXT, title TEXT, workspace_dir TEXT,
  created_at_ms INTEGER, updated_at_ms INTEGER, visibility TEXT, archived INTEGER,
  parent_session_id TEXT, session_kind TEXT);
CREATE TABLE local_runtime_message_row_migrations (session_id TEXT);
CREATE TABLE local_runtime_message_rows (session_id TEXT, id INTEGER, role TEXT, data_json TEXT,
  created_at_ms INTEGER);
CREATE TABLE local_runtime_messages (session_id TEXT, display_messages_json TEXT);
INSERT INTO local_runtime_sessions VALUES ('m1', 'birds', '/w', 1, 2, 'visible', 0, NULL, 'chat');
INSERT INTO local_runtime_messages VALUES ('m1', '[{"role":"assistant","msg_content":"an osprey river bend"}]');
)sql");
  fs::create_directories(env.app_dir());
  std::ofstream(env.app_dir() / "settings.json") << R"({"sessionContentSearchEnabled":true})";

  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");
  EventStream events(*bridge);
  ASSERT_TRUE(events.wait_open(kWait));
  auto sync = invoke(*bridge, "sync_session_index", "{}");
  ASSERT_EQ(sync.status, 200) << sync.body;
  ASSERT_TRUE(events.wait_text("\"running\":false", kWait));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gannet colony", "agy"},   {"kestrel nest", "opencode"}, {"heron marsh", "zcode"},
      {"puffin cliff", "hermes"}, {"osprey river", "mcode"},
  };
  for (const auto& [phrase, provider] : cases) {
    json::Value hits;
    ASSERT_TRUE(eventually(
        [&] {
          auto r =
              invoke(*bridge, "search_session_content", fmt::format(R"({{"query":"{}"}})", phrase));
          auto v = json::parse(r.body);
          if (r.status != 200 || !v || !v->contains("hits") || (*v)["hits"].empty()) {
            return false;
          }
          hits = (*v)["hits"];
          return true;
        },
        kWait))
        << phrase << "\n"
        << program->stderr_text();
    ASSERT_EQ(hits.size(), 1u) << phrase;
    EXPECT_EQ(hits[0]["providerId"], provider) << phrase;
  }
}

}  // namespace
}  // namespace tallowby::e2e
