/*
 * Exercises listing, reading and deleting sessions that live either as rows in a SQLite database
 * or as files in a sessions folder beside it. Each test builds a temporary home, inserts message
 * rows and then calls the provider code on it. Database sessions are addressed by a source string
 * that joins the database path and the session id, and both halves matter: the reader rejects an
 * empty id, and deletion checks path and id before changing anything.
 */
#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "session_fixture.hpp"
#include "session_manager/deletion.hpp"
#include "session_manager/providers/hermes/sessions.hpp"

namespace tallowby::session_manager::providers::hermes {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using testing::read_text;
using testing::write_text;

// The explicit length of 6 keeps the leading NUL and the five characters after it; without it the
// string would end at the NUL and be empty.
const std::string kMarked = std::string("\0json:", 6);

struct HermesHome {
  tallowby::testing::TempDir dir;
  // Declared after dir because it reads dir's path, and destroyed before it, so the variable does
  // not outlive the folder it points to.
  tallowby::testing::ScopedEnv test_home{"TALLOWBY_TEST_HOME", dir.path().string()};
  fs::path home = dir.path() / ".hermes";
  fs::path db = home / "state.db";

  // Passing false leaves out active, compacted, display_metadata and reasoning, so rows then take
  // 8 values instead of 12.
  explicit HermesHome(bool visibility_columns = true) {
    fs::create_directories(home / "sessions");
    auto c = Connection::open(db).value();
    EXPECT_TRUE(c.execute_batch(
        "CREATE TABLE sessions (id TEXT, title TEXT, cwd TEXT, started_at REAL, ended_at REAL, "
        "updated_at REAL);"));
    EXPECT_TRUE(c.execute_batch(
        visibility_columns
            ? "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content "
              "TEXT, timestamp REAL, tool_call_id TEXT, tool_calls TEXT, tool_name TEXT, active "
              "INTEGER, compacted INTEGER, display_metadata TEXT, reasoning TEXT);"
            : "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content "
              "TEXT, timestamp REAL, tool_call_id TEXT, tool_calls TEXT, tool_name TEXT);"));
    EXPECT_TRUE(c.execute_batch(
        "INSERT INTO sessions VALUES ('s1', NULL, '/w', 1700000000, NULL, 1700000500);"
        "INSERT INTO sessions VALUES ('s2', 'Two', NULL, 1700000000, 1700000900, NULL);"));
  }
  // The values go into the SQL as written and are matched by position, so their number must equal
  // the column count of the chosen table layout.
  void message(std::string_view values) {
    auto c = Connection::open(db).value();
    ASSERT_TRUE(c.execute_batch(fmt::format("INSERT INTO messages VALUES ({})", values)));
  }
  std::string source(std::string_view id) const {
    return "sqlite:" + db.string() + "#" + std::string(id);
  }
};

TEST(HermesSessions, ListsDatabaseThenFilesOncePerId) {
  HermesHome h;
  h.message("1, 's1', 'user', '  Fix the   build  ', 1.0, NULL, NULL, NULL, 1, 0, NULL, NULL");
  h.message("2, 's1', 'assistant', 'done', 2.0, NULL, NULL, NULL, 1, 0, NULL, NULL");
  h.message("3, 's1', 'assistant', 'hidden later', 3.0, NULL, NULL, NULL, 0, 0, NULL, NULL");
  // This file carries the id s2, which the database already has, so it must not be listed a second
  // time.
  write_text(h.home / "sessions/abc.jsonl", R"({"type":"session","id":"s2"})");
  // Even unparsable content gets an entry: the id comes from the file stem and the title stays
  // empty. The upper-case .JSON file below is not listed.
  write_text(h.home / "sessions/x.json", "no json at all");
  write_text(h.home / "sessions/notes.JSON", "{}");
  bool incomplete = false;
  const auto list = scan_hermes_sessions(h.home, incomplete);
  EXPECT_FALSE(incomplete);
  std::vector<std::string> ids;
  for (const auto& m : list) {
    ids.push_back(m.session_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s1", "x"}));
  const auto& s1 = list[1];
  // Outer blanks are trimmed while the inner run of three spaces stays.
  EXPECT_EQ(s1.title, "Fix the   build");
  EXPECT_EQ(s1.summary, "done");  // the inactive row is not visible
  // ended_at decides even when NULL: the last activity falls back to the start.
  EXPECT_EQ(s1.last_active_at, s1.created_at);
  EXPECT_EQ(s1.source_path, h.source("s1"));
  // Seconds in the database become milliseconds: 1700000900 * 1000.
  EXPECT_EQ(list[0].last_active_at, 1700000900000);
  EXPECT_FALSE(list[2].title);
}

TEST(HermesSessions, ReaderFiltersModelOnlyRowsAndShowsCopiesOnce) {
  HermesHome h;
  h.message("7, 's1', 'user', 'same', 5.0, NULL, NULL, NULL, 1, 0, NULL, NULL");
  // Repeats row 7's role, content and timestamp as an inactive, compacted row; the expected ids
  // hold 7 but not 9.
  h.message("9, 's1', 'user', 'same', 5.0, NULL, NULL, NULL, 0, 1, NULL, NULL");
  // The metadata here is a JSON string that itself contains JSON, so it has to be decoded twice
  // before model_only is seen. In the next two rows the string "no" still hides the row, while the
  // number 0 leaves it visible.
  h.message(
      "10, 's1', 'user', 'model', 6.0, NULL, NULL, NULL, 1, 0, '\"{\\\"model_only\\\": true}\"', "
      "NULL");
  h.message(
      "11, 's1', 'user', 'no', 6.0, NULL, NULL, NULL, 1, 0, '{\"model_only\": \"no\"}', NULL");
  h.message("12, 's1', 'user', 'zero', 6.0, NULL, NULL, NULL, 1, 0, '{\"model_only\": 0}', NULL");
  // Empty content does not drop this row, because it has reasoning and a tool call. The call's
  // arguments are in turn JSON inside a string.
  h.message(
      "13, 's1', 'assistant', '', 1.0007, NULL, "
      "'[{\"id\":\"c1\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"/"
      "a\\\"}\"}}]', NULL, 1, 0, NULL, 'thinking it over'");
  // An empty tool row is kept, unlike the blank user row 15.
  h.message("14, 's1', 'tool', '', 0, NULL, NULL, NULL, 1, 0, NULL, NULL");
  h.message("15, 's1', 'user', '   ', 7.0, NULL, NULL, NULL, 1, 0, NULL, NULL");
  h.message("16, 's1', 'user', 'dropped', 8.0, NULL, NULL, NULL, 0, 0, NULL, NULL");
  {
    // The content is bound as a parameter because its NUL byte could not be written inside the SQL
    // text.
    auto c = Connection::open(h.db).value();
    ASSERT_TRUE(
        c.execute("INSERT INTO messages VALUES (17, 's1', 'tool', ?1, 9.0, NULL, NULL, "
                  "NULL, 1, 0, NULL, NULL)",
                  {kMarked + "\"marked text\""}));
  }
  auto messages = load_hermes_sqlite_messages(h.source("s1"));
  ASSERT_TRUE(messages) << messages.error().display();
  std::vector<std::string> ids;
  for (const auto& m : *messages) {
    ids.push_back(m.id.value_or("?"));
  }
  // Order follows the row id, not the time: 12 at 6.0 s comes before 13 at 1.0007 s.
  EXPECT_EQ(ids, (std::vector<std::string>{"7", "12", "13", "14", "17"}));
  const auto& assistant = (*messages)[2];
  // 1.0007 s is 1000.7 ms, which is rounded to 1001; cutting it off would give 1000.
  EXPECT_EQ(assistant.ts, 1001);
  // Reasoning comes before the call, and the empty content adds no text block of its own.
  ASSERT_EQ(assistant.blocks.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ThinkingBlock>(assistant.blocks[0]));
  const auto& call = std::get<ToolCallBlock>(assistant.blocks[1]);
  EXPECT_EQ(call.id, "c1");
  EXPECT_EQ(call.raw_name, "read_file");
  // The marker is removed and the rest decoded as JSON, so the quotes disappear too.
  EXPECT_EQ(std::get<ToolResultBlock>((*messages)[4].blocks[0]).preview, "marked text");
  EXPECT_EQ(load_hermes_sqlite_messages("sqlite:/x/state.db#").error().display(),
            "Invalid SQLite source reference: sqlite:/x/state.db#");
}

TEST(HermesSessions, TablesWithoutTheOptionalColumnsShowEveryRow) {
  HermesHome h(false);
  h.message("1, 's1', 'user', 'a', 1.0, NULL, NULL, NULL");
  h.message("2, 's1', 'assistant', 'b', 2.0, NULL, NULL, NULL");
  auto messages = load_hermes_sqlite_messages(h.source("s1"));
  ASSERT_TRUE(messages) << messages.error().display();
  EXPECT_EQ(messages->size(), 2u);
  // Column names are matched with their case, so "Active" does not count, and compacted without
  // active adds no condition.
  EXPECT_EQ(hermes_visibility_filter({"Active", "compacted"}), "");
  EXPECT_EQ(hermes_visibility_filter({"active"}), " AND active = 1");
  // A marker with no JSON after it is returned unchanged, and "json:" without the leading NUL is
  // ordinary text.
  EXPECT_EQ(hermes_content_text(kMarked), kMarked);
  EXPECT_EQ(hermes_content_text("json:[1]"), "json:[1]");
}

TEST(HermesDeletion, GuardsThenDeletesOneSessionInOneTransaction) {
  HermesHome h;
  h.message("1, 's1', 'user', 'a', 1.0, NULL, NULL, NULL, 1, 0, NULL, NULL");
  h.message("2, 's2', 'user', 'b', 1.0, NULL, NULL, NULL, 1, 0, NULL, NULL");
  const auto copy = h.dir.path() / "copy.db";
  // The copy is taken after the inserts, so it really contains s1; the refusal below comes from
  // its path, not from a missing session.
  fs::copy_file(h.db, copy);
  SessionRegistry registry{
      default_provider_table([home = h.dir.path()] { return SessionDirs{home}; })};
  const auto before = read_text(h.db);
  struct Case {
    std::string id, source, want;
  };
  // Neither "a" nor "b" exists in the database, yet the mismatch is reported, so the ids are
  // compared before any lookup.
  const std::vector<Case> refused = {
      {"s1", "sqlite:" + copy.string() + "#s1",
       "Session database is not the provider's own database"},
      {"a", h.source("b"), "Hermes SQLite session ID mismatch: expected a, found b"},
  };
  for (const auto& c : refused) {
    auto r = delete_session_by_provider(registry, nullptr, "hermes", c.id, c.source);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().display(), c.want);
  }
  // Comparing the file's bytes shows that a refused call wrote nothing to it.
  EXPECT_EQ(read_text(h.db), before);
  // The lower-level function has its own path check against the database passed to it, with
  // different wording from the dispatcher's.
  EXPECT_EQ(
      delete_hermes_sqlite_session("s1", "sqlite:" + copy.string() + "#s1", h.db).error().display(),
      "SQLite path does not match expected Hermes database");
  auto r = delete_session_by_provider(registry, nullptr, "hermes", "s1", h.source("s1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r);
  auto c = Connection::open(h.db, {.read_only = true}).value();
  // The messages of s1 must go together with its sessions row, while s2 keeps both, leaving one of
  // the two sessions.
  EXPECT_EQ(c.query_i64("SELECT count(*) FROM messages WHERE session_id = 's1'").value(), 0);
  EXPECT_EQ(c.query_i64("SELECT count(*) FROM messages WHERE session_id = 's2'").value(), 1);
  EXPECT_EQ(c.query_i64("SELECT count(*) FROM sessions").value(), 1);

  // A source without the sqlite: prefix takes the file route; this file has no session header, so
  // its id is the stem "f".
  const auto file = h.home / "sessions/f.jsonl";
  write_text(file, R"({"role":"user","content":"hi"})");
  auto rf = delete_session_by_provider(registry, nullptr, "hermes", "f", file.string());
  ASSERT_TRUE(rf) << rf.error().display();
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tallowby::session_manager::providers::hermes
