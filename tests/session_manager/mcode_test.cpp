/*
 * Checks how sessions and messages are read from the MCode runtime database. Each test builds its
 * own McodeData, whose constructor creates the tables and rows, then lists the sessions or loads
 * one by its source path. Expected values depend on those rows, so a change to the seed data
 * affects both tests.
 */
#include "session_manager/providers/mcode.hpp"

#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"
#include "tools/mcode/mcode_config.hpp"

namespace tallowby::session_manager::providers {
namespace {

namespace fs = std::filesystem;

struct McodeData {
  // Must stay above dir, whose initializer uses its path.
  tallowby::testing::TempDir tmp;
  // The apostrophe is there to test the shell quoting of the resume command.
  fs::path dir = tmp.path() / "o'neil";
  McodeData() {
    const auto db = tools::mcode::mcode_runtime_db_path(dir);
    fs::create_directories(db.parent_path());
    auto c = database::Connection::open(db).value();
    // EXPECT_TRUE is used because the ASSERT macros return from the function, which a constructor
    // does not permit. The rows of 'a b' are inserted in reverse order so that the loader has to
    // sort them.
    EXPECT_TRUE(c.execute_batch(R"sql(
CREATE TABLE local_runtime_sessions (session_id TEXT, title TEXT, workspace_dir TEXT,
  created_at_ms INTEGER, updated_at_ms INTEGER, visibility TEXT, archived INTEGER,
  parent_session_id TEXT, session_kind TEXT);
CREATE TABLE local_runtime_message_row_migrations (session_id TEXT);
CREATE TABLE local_runtime_message_rows (session_id TEXT, id INTEGER, role TEXT, data_json TEXT,
  created_at_ms INTEGER);
CREATE TABLE local_runtime_messages (session_id TEXT, display_messages_json TEXT);
INSERT INTO local_runtime_sessions VALUES ('abc-123_X', 'T', '/w', 1, 9, 'visible', 0, NULL, 'chat');
INSERT INTO local_runtime_sessions VALUES ('a b', NULL, NULL, 1, 8, 'visible', 0, NULL, 'chat');
INSERT INTO local_runtime_sessions VALUES ('hid', 't', NULL, 1, 7, 'hidden', 0, NULL, 'chat');
INSERT INTO local_runtime_sessions VALUES ('arch', 't', NULL, 1, 7, 'visible', 1, NULL, 'chat');
INSERT INTO local_runtime_sessions VALUES ('child', 't', NULL, 1, 7, 'visible', 0, 'p', 'chat');
INSERT INTO local_runtime_sessions VALUES ('cron', 't', NULL, 1, 7, 'visible', 0, NULL, 'cron');
INSERT INTO local_runtime_messages VALUES ('abc-123_X', '[{"role":"system","msg_content":"s"},{"role":"user","msg_content":"echidna","timestamp":null,"created_at":12.9},{"role":"assistant","msg_content":"  ","timestamp":"abc"}]');
INSERT INTO local_runtime_message_row_migrations VALUES ('a b');
INSERT INTO local_runtime_message_rows VALUES ('a b', 2, 'assistant', '{"msg_content":"second"}', 20);
INSERT INTO local_runtime_message_rows VALUES ('a b', 1, 'user', '{"msg_content":"first"}', 10);
INSERT INTO local_runtime_messages VALUES ('a b', '[{"role":"user","msg_content":"stale"}]');
)sql"));
  }
};

TEST(McodeSessions, ListsVisibleTopLevelSessionsWithAQuotedResumeLine) {
  McodeData d;
  bool incomplete = false;
  const auto list = scan_mcode_sessions(d.dir, incomplete);
  EXPECT_FALSE(incomplete);
  // Each of the other four sessions fails on one column alone: hidden, archived, with a parent, or
  // of kind cron. The two left come newest update first, 9 before 8.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "abc-123_X");
  EXPECT_EQ(list[0].source_path, "mcode:abc-123_X");
  // Inside single quotes an apostrophe is written by closing the quote, adding an escaped one and
  // opening it again.
  EXPECT_EQ(list[0].resume_command, "MINIMAX_DATA_DIR='" + fs::absolute(d.tmp.path()).string() +
                                        "/o'\\''neil' mcode --session abc-123_X");
  EXPECT_FALSE(list[1].resume_command);  // "a b" is no plain id
}

TEST(McodeSessions, LoadsMigratedRowsOrTheDisplayArray) {
  McodeData d;
  auto display = load_mcode_messages(d.dir, "mcode:abc-123_X");
  ASSERT_TRUE(display) << display.error().display();
  // The array has three entries, and the system one is left out.
  ASSERT_EQ(display->size(), 2u);
  EXPECT_EQ((*display)[0].content, "echidna");
  // The timestamp is null, so created_at is used and 12.9 is cut to 12. The next entry's "abc"
  // gives no time at all.
  EXPECT_EQ((*display)[0].ts, 12);
  EXPECT_TRUE((*display)[1].blocks.empty());  // blank content is still shown
  EXPECT_FALSE((*display)[1].ts);
  // This session has a migration row, so its messages come from the row table in id order and the
  // stale array is ignored.
  auto migrated = load_mcode_messages(d.dir, "mcode:a b");
  ASSERT_TRUE(migrated);
  ASSERT_EQ(migrated->size(), 2u);
  EXPECT_EQ((*migrated)[0].content, "first");
  EXPECT_EQ((*migrated)[1].ts, 20);
  // An empty id after the right prefix finds nothing and is no error, while a foreign prefix is
  // one.
  EXPECT_TRUE(load_mcode_messages(d.dir, "mcode:")->empty());
  EXPECT_EQ(load_mcode_messages(d.dir, "zcode:x").error().display(),
            "Invalid MCode session source");
}

}  // namespace
}  // namespace tallowby::session_manager::providers
