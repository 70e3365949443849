/*
 * Checks how a Windows-style WSL path is split, how the reader's framed output is decoded, and
 * what the Python reader program answers for a real SQLite file. The first two tests are mostly
 * plain string work; the fixture tests go through read(), which builds a python3 command with
 * run_of() and hands it to run_hermes_reader_process(). SetUp() must finish first, because the
 * tests expect exact row ids, order and text from the rows it inserts. Failures are compared by
 * their full display text, so a reworded error breaks these tests.
 */
#include "session_manager/hermes_wsl.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "database/sqlite.hpp"
#include "platform/spawn.hpp"

namespace tallowby::session_manager {
namespace {

TEST(HermesWsl, SplitsWslPaths) {
  const std::vector<std::pair<std::string, std::optional<WslPath>>> cases = {
      {R"(\\wsl.localhost\Ubuntu\home\u\.hermes\state.db)",
       WslPath{"Ubuntu", "/home/u/.hermes/state.db"}},
      {R"(\\WSL$\Debian\x.db)", WslPath{"Debian", "/x.db"}},
      {R"(\\?\UNC\wsl.localhost\Ubuntu\a\b)", WslPath{"Ubuntu", "/a/b"}},
      {R"(\\wsl.localhost\-evil\a)", std::nullopt},
      {R"(\\wsl.localhost\Ubuntu)", std::nullopt},
      {R"(\\wsl.localhost\Ubuntu\)", std::nullopt},
      {R"(\\wsl.localhost\Ubuntu\a\..\b)", std::nullopt},
      {R"(\\wsl.localhost\Ubuntu\a\\b)", std::nullopt},
      {R"(\\server\Ubuntu\a)", std::nullopt},
      {R"(C:\Users\u\state.db)", std::nullopt},
      {"\\\\wsl$\\U\\\xff", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(split_wsl_unc_path(path), want) << path;
  }
  // This path splits into Ubuntu and /s.db, so its error comes from the later step of starting the
  // reader. The plain Linux path below has no WSL host and is refused before that, with another
  // message.
  EXPECT_EQ(run_hermes_wsl_reader(R"(\\wsl$\Ubuntu\s.db)", json::Value::object()).error().display(),
            "Failed to start Hermes WSL reader: no distribution");
  EXPECT_EQ(run_hermes_wsl_reader("/home/u/s.db", json::Value::object()).error().display(),
            "Invalid Hermes WSL database path");
}

TEST(HermesWsl, FrameDecoder) {
  // Each line is a JSON string of its own, and the decoded pieces are joined without a separator:
  // {"a": from the first line and [1,"é"]} from the second make one document. A piece need not be
  // valid JSON by itself.
  EXPECT_EQ(*decode_hermes_wsl_frames("\"{\\\"a\\\":\"\n\"[1,\\\"é\\\"]}\"\n"),
            "{\"a\":[1,\"é\"]}");
  EXPECT_EQ(*decode_hermes_wsl_frames(""), "");
  // The second frame lacks its closing line break, so the input counts as cut off, although "y" is
  // a complete JSON string.
  EXPECT_EQ(decode_hermes_wsl_frames("\"x\"\n\"y\"").error().display(),
            "Hermes WSL frame exceeds its limit or is incomplete");
  // The letters alone fill the limit, and the two quotes push the line over it.
  const std::string huge = "\"" + std::string(kHermesFrameLineLimit, 'a') + "\"\n";
  EXPECT_EQ(decode_hermes_wsl_frames(huge).error().display(),
            "Hermes WSL frame exceeds its limit or is incomplete");
  EXPECT_FALSE(decode_hermes_wsl_frames("not json\n").has_value());
}

// The reader program itself, run with the local python3 against a database made here.
class HermesReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so a machine without python3
    // reports skipped tests instead of failures.
    if (!platform::find_program("python3")) {
      GTEST_SKIP() << "python3 is not installed";
    }
    auto c = database::Connection::open(db_);
    ASSERT_TRUE(c.has_value());
    // Rows 1 to 6 each stand for one rule: 1 is neither active nor compacted, 2 is inactive but
    // compacted, 4 is empty, 5 belongs to the other session and 6 holds an integer. The content
    // column has no declared type on purpose of that last row: SQLite would store 7 as text in a
    // TEXT column.
    ASSERT_TRUE(
        c->execute_batch(
             "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT, blob BLOB);"
             "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content,"
             " active INTEGER, compacted INTEGER);"
             "INSERT INTO sessions VALUES ('s1', 'First', x'00'), ('s2', 'Second', NULL);"
             "INSERT INTO messages VALUES (1, 's1', 'user', 'hidden', 0, 0);"
             "INSERT INTO messages VALUES (2, 's1', 'user', 'kept by compaction', 0, 1);"
             "INSERT INTO messages VALUES (3, 's1', 'assistant', 'answer é', 1, 0);"
             "INSERT INTO messages VALUES (4, 's1', 'assistant', '', 1, 0);"
             "INSERT INTO messages VALUES (5, 's2', 'user', 'other', 1, 0);"
             "INSERT INTO messages VALUES (6, 's1', 'tool', 7, 1, 0);")
            .has_value());
    // Row 7 is large enough to need several output frames. It can be pasted into the SQL text
    // because it holds no quote character.
    const std::string big(300000, 'z');
    ASSERT_TRUE(
        c->execute_batch("INSERT INTO messages VALUES (7, 's1', 'tool', '" + big + "', 1, 0);")
            .has_value());
  }
  platform::CapturedRun run_of(const json::Value& request) const {
    // With -c the program text is itself an argument, so the script sees the database path as its
    // first argument and the compact JSON request as its second. -I runs Python isolated from
    // environment variables and the user's site directory.
    return {.program = "python3",
            .args = {"-I", "-c", std::string(kHermesWslReaderSource), db_.string(),
                     json::dump_compact(request)}};
  }
  Result<json::Value> read(const json::Value& request) const {
    return run_hermes_reader_process(run_of(request));
  }
  // Must stay above db_, whose initializer calls dir_.path(); members are initialized in
  // declaration order.
  tallowby::testing::TempDir dir_;
  std::filesystem::path db_ = dir_.path() / "state.db";
};

TEST_F(HermesReader, ScanListsSessionsWithTheirEdges) {
  auto r = read(json::Value{{"operation", "scan"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& sessions = (*r)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["id"], "s2");  // newest rowid first
  // Session s1 was stored with the one-byte blob x'00', so a binary column reaches the caller as
  // null.
  EXPECT_TRUE(sessions[1]["blob"].is_null());
  auto edge = [&](const char* key, const char* session) {
    for (const auto& row : (*r)[key]) {
      if (row["session_id"] == session) {
        return row["content"].get<std::string>();
      }
    }
    return std::string("<none>");
  };
  EXPECT_EQ(edge("first", "s1"), "kept by compaction");  // row 1 is not visible
  // The tool rows 6 and 7 come after row 3 as well, and neither is taken as the last edge.
  EXPECT_EQ(edge("last", "s1"), "answer é");             // the empty reply is skipped
  EXPECT_EQ(edge("first", "s2"), "other");
}

TEST_F(HermesReader, MessagesAndCells) {
  auto msgs = read(json::Value{{"operation", "messages"}, {"session_id", "s1"}});
  ASSERT_TRUE(msgs.has_value()) << msgs.error().display();
  std::vector<std::int64_t> ids;
  for (const auto& m : *msgs) {
    ids.push_back(m["id"].get<std::int64_t>());
  }
  // Unlike the scan's edges, the list keeps the empty reply 4 and the tool rows 6 and 7. Row 1 is
  // hidden and row 5 belongs to s2.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 4, 6, 7}));

  // 300,000 characters travel as three framed lines and come back as one string.
  const json::Value cell{{"operation", "cell"},
                         {"column", "content"},
                         {"id", 7},
                         {"session_id", "s1"},
                         {"max_bytes", 1000000}};
  // The raw run bypasses the frame decoder so that the line breaks can be counted before read()
  // joins the frames. JSON escapes line breaks inside strings, so each one counted ends a frame.
  auto raw = platform::run_captured(run_of(cell));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::count(raw->stdout_text.begin(), raw->stdout_text.end(), '\n'), 3);
  auto text = read(cell);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text->get<std::string>(), std::string(300000, 'z'));

  struct Case {
    json::Value request;
    std::string error;
  };
  const std::string prefix = "Hermes WSL read failed (python3 is required): ";
  // The rows exist in all four cell requests, so each failure has its own cause: role is not a
  // readable column, row 5 is not in s1, 300,000 characters exceed max_bytes 10, and row 6 is an
  // integer.
  const std::vector<Case> cases = {
      {{{"operation", "cell"},
        {"column", "role"},
        {"id", 3},
        {"session_id", "s1"},
        {"max_bytes", 10}},
       prefix + "Unsupported Hermes content column"},
      {{{"operation", "cell"},
        {"column", "content"},
        {"id", 5},
        {"session_id", "s1"},
        {"max_bytes", 10}},
       prefix + "Hermes content is no longer available"},
      {{{"operation", "cell"},
        {"column", "content"},
        {"id", 7},
        {"session_id", "s1"},
        {"max_bytes", 10}},
       prefix + "Hermes content is too large"},
      {{{"operation", "cell"},
        {"column", "content"},
        {"id", 6},
        {"session_id", "s1"},
        {"max_bytes", 10}},
       prefix + "Hermes content is not text"},
      {{{"operation", "drop"}}, prefix + "Unsupported Hermes read operation"},
  };
  for (const auto& c : cases) {
    auto r = read(c.request);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

}  // namespace
}  // namespace tallowby::session_manager
