// The Claude Code importer over logs in Claude Code's own form in a temporary folder: one row
// per response (blocks merged, timing from the lines around it), sub-agent and workflow logs,
// unfinished last lines, FIFOs, and the incremental cursor (appends, truncation, rewrites,
// legacy line cursors, a failed commit). Also the line reader under it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "database/usage_queries.hpp"
#include "services/usage/session_import/claude.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

struct Usage {
  int input = 0, output = 0, cache_read = 0, cache_creation = 0;
};

// One assistant line: a block of response `id`.
struct Block {
  std::string id;
  std::string uuid;
  std::string parent;
  std::string ts;
  Usage usage;
  std::optional<int> block_index;
  const char* stop = nullptr;
  std::optional<int> thinking_ms;
  const char* first_content = "text";
  const char* request_ref = nullptr;
};

// The lines name their links by short names; Claude Code writes UUIDs, so each name stands for
// one (a name that already reads as a UUID, or the empty one, stays as it is).
std::string uuid_of(const std::string& name) {
  if (name.empty() || name.size() >= 32) {
    return name;
  }
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : name) {
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(h & 0xffffffffffffull));
  return buf;
}

std::string assistant(const Block& b) {
  std::string s = R"({"type":"assistant","uuid":")" + uuid_of(b.uuid) + R"(","parentUuid":")" +
                  uuid_of(b.parent) +
                  R"(","timestamp":")" + b.ts + R"(","sessionId":"sess-1")";
  if (b.block_index) {
    s += R"(,"apiBlockIndex":)" + std::to_string(*b.block_index);
  }
  if (b.thinking_ms) {
    s += R"(,"thinkingDurationMs":)" + std::to_string(*b.thinking_ms);
  }
  if (b.request_ref) {
    s += R"(,"requestRef":")" + std::string(b.request_ref) + "\"";
  }
  s += R"(,"message":{"id":")" + b.id + R"(","model":"claude-sonnet-4-5","content":[{"type":")" +
       b.first_content + R"(","text":"x"}],"stop_reason":)" +
       (b.stop ? "\"" + std::string(b.stop) + "\"" : std::string("null")) +
       R"(,"usage":{"input_tokens":)" + std::to_string(b.usage.input) + R"(,"output_tokens":)" +
       std::to_string(b.usage.output) + R"(,"cache_read_input_tokens":)" +
       std::to_string(b.usage.cache_read) + R"(,"cache_creation_input_tokens":)" +
       std::to_string(b.usage.cache_creation) + "}}}\n";
  return s;
}

std::string line(const char* type, const std::string& uuid, const std::string& parent,
                 const std::string& ts) {
  return R"({"type":")" + std::string(type) + R"(","uuid":")" + uuid_of(uuid) +
         R"(","parentUuid":")" + uuid_of(parent) + R"(","timestamp":")" + ts +
         R"(","sessionId":"sess-1","toolUseResult":{"stdout":"lots of output"}})" + "\n";
}

std::string api_request(const std::string& id, const std::string& ts) {
  return R"({"type":"api-request","id":")" + id + R"(","timestamp":")" + ts + "\"}\n";
}

// A whole response on one line, complete.
std::string response(const std::string& id, const std::string& ts, int output) {
  return assistant({.id = id,
                    .uuid = "u-" + id,
                    .parent = "none",
                    .ts = ts,
                    .usage = {10, output, 0, 0},
                    .stop = "end_turn"});
}

std::string ts(int sec, int ms = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-03-10T10:%02d:%02d.%03dZ", sec / 60, sec % 60, ms);
  return buf;
}

struct StoredRow {
  std::int64_t output = 0;
  std::int64_t latency = 0;
  std::optional<std::int64_t> first_token;
  std::optional<std::string> session;
  std::string total_cost;
};

class ClaudeImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    exec(
        "INSERT OR REPLACE INTO model_pricing (model_id, display_name, input_cost_per_million, "
        "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
        "VALUES ('claude-sonnet-4-5', 's', '3', '15', '0.3', '3.75')");
    root_ = tmp_.path() / "projects";
    fs::create_directories(root_ / "P");
  }

  SessionSyncResult run(const FilePipelineOptions& options = {}) {
    auto snapshot = load_sync_cursors(*db_);
    EXPECT_TRUE(snapshot.has_value());
    return sync_claude_projects(*db_, *snapshot, root_, options);
  }

  std::optional<StoredRow> row(const std::string& message_id) {
    auto guard = *db_->lock_conn();
    auto r = guard->query_row_optional(
        "SELECT output_tokens, latency_ms, first_token_ms, session_id, total_cost_usd FROM "
        "proxy_request_logs WHERE request_id = ?1",
        {"session:" + message_id}, [](const database::Row& r) -> Result<StoredRow> {
          return StoredRow{TRY(r.get_i64(0)), TRY(r.get_i64(1)), TRY(r.get_opt_i64(2)),
                           TRY(r.get_opt_text(3)), TRY(r.get_text(4))};
        });
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  fs::path root_;
};

TEST_F(ClaudeImportTest, OneRowPerResponseWithTimingFromTheLinesAround) {
  const fs::path main = root_ / "P" / "s1.jsonl";
  std::string text;
  text += line("user", "u1", "", ts(0));
  text += line("attachment", "a1", "u1", ts(0, 100));
  // One response over three lines; the first block thinks for 1.5 s.
  text += assistant({.id = "msg1",
                     .uuid = "x1",
                     .parent = "a1",
                     .ts = ts(3),
                     .usage = {5, 1},
                     .block_index = 0,
                     .thinking_ms = 1500,
                     .first_content = "thinking"});
  text += assistant(
      {.id = "msg1", .uuid = "x2", .parent = "x1", .ts = ts(5), .usage = {5, 1}, .block_index = 1});
  text += assistant({.id = "msg1",
                     .uuid = "x3",
                     .parent = "x2",
                     .ts = ts(9),
                     .usage = {5, 412},
                     .block_index = 2,
                     .stop = "end_turn"});
  // The first line with a stop reason stays against a later larger one without.
  text += line("user", "u2", "x3", ts(20));
  text += assistant({.id = "msg2",
                     .uuid = "y1",
                     .parent = "u2",
                     .ts = ts(20, 50),
                     .usage = {7, 50},
                     .stop = "end_turn"});
  text +=
      assistant({.id = "msg2", .uuid = "y2", .parent = "y1", .ts = ts(20, 50), .usage = {7, 60}});
  text += "not json at all\n  \t\f\n";
  // A half-written last line.
  text += R"({"type":"assistant","uuid":"z1","message":{"id":"msg9","usage":{"output_)";
  write(main, text);
  // A sub-agent with its request line, a workflow's log, and a log outside "subagents".
  write(root_ / "P" / "s1" / "subagents" / "agent-a.jsonl",
        api_request("req-1", ts(30)) + assistant({.id = "msg3",
                                                  .uuid = "s1",
                                                  .parent = "gone",
                                                  .ts = ts(32),
                                                  .usage = {1, 2},
                                                  .stop = "tool_use",
                                                  .request_ref = "req-1"}));
  write(root_ / "P" / "s1" / "subagents" / "workflows" / "W" / "w.jsonl",
        response("msg4", ts(40), 3));
  write(root_ / "P" / "s1" / "direct.jsonl", response("msg5", ts(41), 3));
  ASSERT_EQ(::mkfifo((root_ / "P" / "f.jsonl").c_str(), 0600), 0);

  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.imported, 4u);
  EXPECT_EQ(r.files_scanned, 4u);  // s1, the FIFO, the sub-agent and the workflow logs
  EXPECT_EQ(r.deferred_files, 1u);
  EXPECT_EQ(rows(), 4);

  auto m1 = row("msg1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->output, 412);
  EXPECT_EQ(m1->latency, 9000);  // from the user line behind the attachment
  EXPECT_EQ(m1->first_token, 1500);
  EXPECT_EQ(m1->session, "sess-1");
  EXPECT_EQ(*core::Decimal::parse(m1->total_cost), *core::Decimal::parse("0.006195"));
  auto m2 = row("msg2");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->output, 50);
  EXPECT_EQ(m2->latency, 0) << "50 ms is too short to be a latency";
  EXPECT_EQ(m2->first_token, std::nullopt);
  auto m3 = row("msg3");
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->latency, 2000) << "from its api-request line";
  EXPECT_TRUE(row("msg4"));
  EXPECT_FALSE(row("msg5"));

  // The cursor stops before the unfinished line.
  auto c = cursor(main);
  ASSERT_TRUE(c);
  const auto partial = text.size() - text.rfind('\n') - 1;
  EXPECT_EQ(c->last_byte_offset, static_cast<std::int64_t>(text.size() - partial));
  EXPECT_EQ(c->last_line_offset, 0);

  // Unchanged files are not read again.
  const SessionSyncResult again = run();
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped, 0u);
  EXPECT_EQ(again.files_scanned, 4u);
  EXPECT_TRUE(again.errors.empty());
}

// A response's parent written in another of a UUID's forms still links to the user line behind
// it (its latency is measured from there); a parent that is no UUID links nothing.
TEST_F(ClaudeImportTest, ParentUuidsLinkInEveryWrittenFormOfTheUuid) {
  const std::string user = "3f2a9c4e-1b7d-4e8f-9a0b-c1d2e3f4a5b6";
  struct Case {
    const char* name;
    std::string parent;
    std::int64_t latency;
  };
  const Case cases[] = {
      {"lower case", user, 4000},
      {"upper case", "3F2A9C4E-1B7D-4E8F-9A0B-C1D2E3F4A5B6", 4000},
      {"braced", "{" + user + "}", 4000},
      {"urn", "urn:uuid:" + user, 4000},
      {"32 digits", "3f2a9c4e1b7d4e8f9a0bc1d2e3f4a5b6", 4000},
      {"hyphen misplaced", "3f2a9c4e1-b7d-4e8f-9a0b-c1d2e3f4a5b6", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "msg" + std::to_string(++n);
    write(root_ / "P" / (id + ".jsonl"),
          line("user", user, "", ts(0)) + assistant({.id = id,
                                                     .uuid = uuid_of("x" + id),
                                                     .parent = c.parent,
                                                     .ts = ts(4),
                                                     .usage = {5, 10},
                                                     .stop = "end_turn"}));
  }
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  n = 0;
  for (const auto& c : cases) {
    auto stored = row("msg" + std::to_string(++n));
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->latency, c.latency) << c.name;
  }
}

TEST_F(ClaudeImportTest, AppendsCompleteStoredResponsesOrDropThemAsProxyCopies) {
  const fs::path f = root_ / "P" / "s.jsonl";
  write(f, line("user", "u1", "", ts(0)) +
               assistant({.id = "a",
                          .uuid = "a1",
                          .parent = "u1",
                          .ts = ts(2),
                          .usage = {10, 12},
                          .block_index = 0}) +
               assistant({.id = "b",
                          .uuid = "b1",
                          .parent = "u1",
                          .ts = ts(2),
                          .usage = {20, 5},
                          .block_index = 0}));
  EXPECT_EQ(run().imported, 2u);
  EXPECT_EQ(row("a")->output, 12);

  // "a" ends; "b" ends with the counts a proxy row already holds; a new response "c".
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
      "output_tokens, status_code, created_at, latency_ms) VALUES ('p1', 'x', 'claude', "
      "'claude-sonnet-4-5', 20, 40, 200, ?1, 0)",
      {std::int64_t{1773136800}});  // 2026-03-10T10:00:00Z
  write(f,
        assistant({.id = "a",
                   .uuid = "a2",
                   .parent = "a1",
                   .ts = ts(8),
                   .usage = {10, 300},
                   .block_index = 1,
                   .stop = "end_turn"}) +
            assistant({.id = "b",
                       .uuid = "b2",
                       .parent = "b1",
                       .ts = ts(9),
                       .usage = {20, 40},
                       .block_index = 1,
                       .stop = "end_turn"}) +
            response("c", ts(30), 7),
        /*append=*/true);
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 3u);
  auto a = row("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->output, 300);
  EXPECT_EQ(a->latency, 8000) << "its first block is found in the look-back before the cursor";
  EXPECT_FALSE(row("b")) << "a proxy row counts it already";
  EXPECT_TRUE(row("c"));
  expect_derived_tables_of_a_rebuild();  // rows updated and deleted among rows inserted

  // A proxy row logged after the import: the statistics count the request once.
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
      "output_tokens, status_code, created_at, latency_ms) VALUES ('p2', 'x', 'claude', "
      "'claude-sonnet-4-5', 10, 7, 200, ?1, 0)",
      {std::int64_t{1773136830}});
  auto summary = database::get_usage_summary(*db_, {}, {});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->total_requests, 3);  // a and the two proxy rows; c repeats the second
}

TEST_F(ClaudeImportTest, TruncatedOrRewrittenLogsArePinnedToTheirEnd) {
  const fs::path f = root_ / "P" / "s.jsonl";
  const std::string two = response("a", ts(1), 1) + response("b", ts(2), 2);
  write(f, two);
  EXPECT_EQ(run().imported, 2u);

  struct Case {
    const char* kind;
    std::string content;
  };
  const Case cases[] = {
      {"截断", response("a", ts(1), 1)},
      // One byte changed inside the last 4096 bytes before the cursor, then more.
      {"重写",
       [&] {
         std::string t = response("a", ts(1), 1);
         t[t.size() - 30] = t[t.size() - 30] == 'x' ? 'y' : 'x';
         return t + response("z", ts(3), 3);
       }()},
  };
  for (const auto& c : cases) {
    write(f, c.content);
    const SessionSyncResult r = run();
    EXPECT_EQ(r.imported, 0u) << c.kind;
    ASSERT_EQ(r.errors.size(), 1u) << c.kind;
    EXPECT_NE(r.errors[0].find(std::string("检测到文件被外部") + c.kind), std::string::npos);
    EXPECT_EQ(cursor(f)->last_byte_offset, static_cast<std::int64_t>(c.content.size()));
    EXPECT_FALSE(row("z"));
    const SessionSyncResult again = run();
    EXPECT_TRUE(again.errors.empty()) << c.kind;
    EXPECT_EQ(again.imported, 0u);
  }
  // Later appends are read from the pinned end.
  write(f, response("n", ts(50), 5), true);
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(rows(), 3);
}

TEST_F(ClaudeImportTest, LegacyLineCursorsBecomeByteCursors) {
  const fs::path f = root_ / "P" / "s.jsonl";
  std::string text;
  for (int i = 0; i < 5; ++i) {
    text += response("m" + std::to_string(i), ts(i), i + 1);
  }
  write(f, text);
  exec(
      "INSERT INTO session_log_sync (file_path, last_modified, last_line_offset, "
      "last_synced_at) VALUES (?1, 1, 3, 1)",
      {f.string()});
  EXPECT_EQ(run().imported, 2u);
  EXPECT_FALSE(row("m2"));
  EXPECT_TRUE(row("m3"));
  auto c = cursor(f);
  EXPECT_EQ(c->last_line_offset, 0);
  EXPECT_EQ(c->last_byte_offset, static_cast<std::int64_t>(text.size()));
}

TEST_F(ClaudeImportTest, AFailedCommitKeepsNeitherRowsNorCursor) {
  const fs::path f = root_ / "P" / "s.jsonl";
  write(f, response("a", ts(1), 1));
  // A deferred foreign-key violation that only the COMMIT finds.
  exec_batch(
      "PRAGMA foreign_keys = ON;"
      "CREATE TEMP TABLE fk_parent (id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE fk_child (pid INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY "
      "DEFERRED);"
      "CREATE TEMP TRIGGER fail_commit AFTER INSERT ON main.session_log_sync BEGIN INSERT INTO "
      "fk_child VALUES (1); END;");
  const SessionSyncResult r = run();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find(f.string() + ": 数据库错误: 提交会话用量导入事务失败: "),
            std::string::npos)
      << r.errors[0];
  EXPECT_EQ(r.imported, 0u);
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(cursor(f));
}

TEST(LogLineReaderTest, LinesUnfinishedTailsAndOversizedLines) {
  tallowby::testing::TempDir tmp;
  const fs::path p = tmp.path() / "log";
  const std::string big(40, 'x');
  std::ofstream(p, std::ios::binary) << "a\n"
                                     << big << "\n"
                                     << "b\n"
                                     << "half";
  auto file = core::fs::open_regular_file(p);
  ASSERT_TRUE(file && *file);
  LogLineReader reader(**file, 0, /*max_line=*/16);
  std::vector<std::tuple<std::string, std::uint64_t, bool, bool>> got;
  for (;;) {
    auto l = reader.next();
    ASSERT_TRUE(l.has_value());
    if (!*l) {
      break;
    }
    got.emplace_back(std::string((*l)->text), (*l)->length, (*l)->terminated, (*l)->oversized);
  }
  using T = std::tuple<std::string, std::uint64_t, bool, bool>;
  EXPECT_EQ(got, (std::vector<T>{T{"a\n", 2, true, false}, T{big + "\n", 41, true, true},
                                 T{"b\n", 2, true, false}, T{"half", 4, false, false}}));
  EXPECT_EQ(reader.position(), 2u + 41u + 2u) << "the oversized line still moves the cursor";
  // A FIFO under a log's name is passed over, never waited on.
  const fs::path fifo = tmp.path() / "f.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = core::fs::open_regular_file(fifo);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->has_value());
}

// A response logged in two files read at once (a session and its sub-agent): the files are
// written in list order, so the unfinished copy in the first is completed by the second, as a
// pass over the files one by one does; a copy seen after the complete one changes nothing.
TEST_F(ClaudeImportTest, OneResponseInTwoFilesReadAtOnceIsWrittenAsInListOrder) {
  for (int s = 0; s < 12; ++s) {
    const std::string n = std::to_string(s);
    write(root_ / "P" / ("s" + n + ".jsonl"),
          assistant({.id = "dup" + n, .uuid = "a" + n, .parent = "x", .ts = ts(s), .usage = {9, 12}}) +
              response("own" + n, ts(s, 5), 40));
    write(root_ / "P" / ("s" + n) / "subagents" / "agent.jsonl", response("dup" + n, ts(s, 9), 300));
  }
  const FilePipelineOptions busy{
      .workers = 6, .window = 3, .batch_weight = 2, .linger = std::chrono::milliseconds(1)};
  const auto at_once = run(busy);
  expect_derived_tables_of_a_rebuild();  // rows completed in the transaction that inserted them
  std::vector<std::int64_t> outputs;
  for (int s = 0; s < 12; ++s) {
    outputs.push_back(row("dup" + std::to_string(s))->output);
  }
  exec_batch("DELETE FROM proxy_request_logs; DELETE FROM session_log_sync;");
  const auto one_by_one = run(
      {.workers = 1, .window = 1, .batch_weight = 1, .linger = std::chrono::milliseconds(0)});
  EXPECT_EQ(at_once, one_by_one);
  EXPECT_EQ(outputs, std::vector<std::int64_t>(12, 300));
  EXPECT_EQ(at_once.files_scanned, 24u);

  // All in one transaction: rows completed by the transaction that inserted them.
  exec_batch("DELETE FROM proxy_request_logs; DELETE FROM session_log_sync;");
  const auto together = run(
      {.workers = 4, .window = 64, .batch_weight = 1000, .linger = std::chrono::milliseconds(200)});
  EXPECT_EQ(together, one_by_one);
  expect_derived_tables_of_a_rebuild();
}

// Files written together in one transaction: the one whose cursor cannot be written loses its
// rows and cursor alone.
TEST_F(ClaudeImportTest, AFileThatFailsInABatchLeavesTheOthers) {
  for (int s = 0; s < 5; ++s) {
    write(root_ / "P" / ("s" + std::to_string(s) + ".jsonl"),
          response("m" + std::to_string(s), ts(s), 10 + s));
  }
  exec_batch(
      "CREATE TRIGGER no_cursor BEFORE INSERT ON session_log_sync WHEN NEW.file_path LIKE "
      "'%s2.jsonl' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const FilePipelineOptions together{
      .workers = 2, .window = 16, .batch_weight = 100, .linger = std::chrono::milliseconds(200)};
  const auto failed = run(together);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find("s2.jsonl"), std::string::npos) << failed.errors[0];
  EXPECT_EQ(failed.imported, 4u);
  EXPECT_EQ(rows(), 4);
  EXPECT_FALSE(row("m2"));
  EXPECT_FALSE(cursor((root_ / "P" / "s2.jsonl").string()));
  EXPECT_TRUE(cursor((root_ / "P" / "s3.jsonl").string()));
  expect_derived_tables_of_a_rebuild();
  exec_batch("DROP TRIGGER no_cursor");
  EXPECT_EQ(run(together).imported, 1u);
  EXPECT_EQ(rows(), 5);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
