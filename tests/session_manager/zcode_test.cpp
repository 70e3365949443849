/*
 * Builds a small SQLite database in a temporary folder, then checks which of its sessions are
 * listed and how one session's messages are loaded. The scan yields source paths of the form
 * "zcode:" plus the session id, and the loader takes such a path back together with the database
 * file.
 */
#include "session_manager/providers/zcode.hpp"

#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"

namespace tallowby::session_manager::providers {
namespace {

namespace fs = std::filesystem;

// db is built from dir, so dir must stay declared first. Messages and parts go in out of sequence,
// m2 before m1 and p2 before p1, so a loader that kept insertion order would fail.
struct ZcodeDb {
  tallowby::testing::TempDir dir;
  fs::path db = dir.path() / "db.sqlite";
  ZcodeDb() {
    auto c = database::Connection::open(db).value();
    EXPECT_TRUE(c.execute_batch(R"sql(
CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER,
                      time_updated INTEGER, time_deleted INTEGER, parent_id TEXT, task_type TEXT);
CREATE TABLE message (id TEXT, session_id TEXT, sequence INTEGER, data TEXT);
CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, sequence INTEGER, data TEXT);
INSERT INTO session VALUES ('s1', NULL, '/w', 1, 50, NULL, NULL, 'interactive');
INSERT INTO session VALUES ('sub', 't', '/w', 1, 40, NULL, 's1', 'interactive');
INSERT INTO session VALUES ('fork', 'f', NULL, 1, 30, NULL, 's1', 'fork');
INSERT INTO session VALUES ('gone', 'g', '/w', 1, 20, 5, NULL, 'interactive');
INSERT INTO message VALUES ('m2', 's1', 2, '{"role":"assistant","time":{"created":1.5}}');
INSERT INTO message VALUES ('m1', 's1', 1, '{"role":"user","time":{"created":1700000000000}}');
INSERT INTO message VALUES ('m3', 's1', 3, 'not json');
INSERT INTO message VALUES ('m4', 's1', 4, '{"role":"system"}');
INSERT INTO part VALUES ('p2', 'm1', 's1', 2, '{"type":"text","text":"two"}');
INSERT INTO part VALUES ('p1', 'm1', 's1', 1, '{"type":"text","text":"platypus"}');
INSERT INTO part VALUES ('p3', 'm2', 's1', 1, '{"type":"text","text":"answer"}');
)sql"));
  }
};

TEST(ZcodeSessions, ListsInteractiveAndForkedSessionsAndLoadsThroughTheOpenCodeConverter) {
  ZcodeDb z;
  const auto list = scan_zcode_sessions(z.db);
  // Of the four rows, "sub" is an interactive child of s1 and "gone" has a deletion time, so
  // neither is listed. The rest come newest update first: s1 at 50, fork at 30.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "s1");
  EXPECT_FALSE(list[0].title);
  EXPECT_EQ(list[0].source_path, "zcode:s1");
  EXPECT_EQ(list[1].session_id, "fork");
  EXPECT_FALSE(list[1].project_dir);

  auto messages = load_zcode_messages(z.db, "zcode:s1");
  ASSERT_TRUE(messages) << messages.error().display();
  // m3 is not JSON and m4 is a system message without parts; neither yields a message.
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].content, "platypus\n\ntwo");
  EXPECT_EQ((*messages)[0].ts, 1700000000000);
  EXPECT_FALSE((*messages)[1].ts);  // a fractional time is no time
  for (const char* bad : {"zcode:", "sqlite:x", "s1"}) {
    EXPECT_EQ(load_zcode_messages(z.db, bad).error().display(), "Invalid ZCode session source");
  }
  EXPECT_TRUE(scan_zcode_sessions(z.dir.path() / "none.sqlite").empty());
}

}  // namespace
}  // namespace tallowby::session_manager::providers
