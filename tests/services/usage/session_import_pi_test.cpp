// The Pi and Oh My Pi importer over session files in the tools' own form: headers (and Oh My
// Pi's title lines), rows per entry with content-derived ids, receipts by id and by content,
// the append cursor with its tail hash, sub-agent results expanded into rows, child session
// folders and the child cut-off.

#include "services/usage/session_import/pi.hpp"

#include <gtest/gtest.h>

#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Feeds session files written under the fixture's tmp_ folder to the Pi family importer and checks
// what reaches the database: usage rows, counts, errors and cursors. run() hands sync_pi_files one
// profile and a file list, so the same bytes can be read once as Pi and once as Oh My Pi. Where a
// test runs the importer several times, each step builds on the cursor and ledger left by the
// steps before, so their order matters. The rules for ids, single entries and time stamps are
// checked on parsed JSON, without a file.
const std::string kHeader = R"({"type":"session","id":"s-1","timestamp":"2026-03-10T10:00:00Z"})" "\n";

// Builds one finished line. The time is fixed, so two calls with equal arguments give identical
// bytes, which the duplicate checks need. An empty id leaves the member out instead of writing "".
// extra lands inside message, right behind usage, so it has to begin with a comma.
std::string assistant(const std::string& id, int output, const std::string& extra = "") {
  std::string s = R"({"type":"message",)";
  if (!id.empty()) {
    s += R"("id":")" + id + R"(",)";
  }
  return s + R"("timestamp":"2026-03-10T10:00:05Z","message":{"role":"assistant",)"
             R"("provider":"anthropic","model":"claude-x","content":"hi",)"
             R"("usage":{"input":10,"output":)" +
         std::to_string(output) + R"(,"cacheRead":1,"cacheWrite":2})" + extra + "}}\n";
}

class PiImportTest : public testing::ImporterFixture {
 protected:
  // The base SetUp goes first because the paths are built from its tmp_.
  void SetUp() override {
    ImporterFixture::SetUp();
    dir_ = tmp_.path() / "sessions" / "proj";
    file_ = dir_ / "s-1.jsonl";
  }
  SessionSyncResult run(const PiFamilySyncProfile& p = kPiSyncProfile,
                        std::vector<fs::path> files = {}) {
    // A default argument can't name a non-static member, so an empty list stands for file_.
    if (files.empty()) {
      files = {file_};
    }
    return sync_pi_files(*db_, snapshot(), p, files);
  }
  fs::path dir_, file_;
};

TEST_F(PiImportTest, RowsReceiptsAndTheAppendCursor) {
  // Three usage entries, two of them equal and without an id, then a line that isn't JSON and a
  // user message. The last two count neither as imported nor as skipped, which is why the figures
  // below add up to 3.
  const std::string body = kHeader + assistant("e1", 5) + assistant("", 6) + assistant("", 6) +
                           "not json\n" +
                           R"({"type":"message","message":{"role":"user","content":"x"}})" "\n";
  write(file_, body);
  const SessionSyncResult r = run();
  // gtest evaluates the streamed message only on failure, so errors[0] isn't touched while the
  // list is empty.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.imported, 2u) << "equal entries without ids give one row";
  EXPECT_EQ(r.skipped, 1u);
  // created_at is the entry's own time, 10:00:05 (1773136805), and not the header's 10:00:00
  // (1773136800).
  EXPECT_EQ(text("SELECT provider_id || ',' || model || ',' || app_type || ',' || data_source || "
                 "',' || session_id || ',' || created_at || ',' || input_token_semantics FROM "
                 "proxy_request_logs WHERE output_tokens = 5"),
            "anthropic,claude-x,pi,pi_session,s-1,1773136805,2");
  auto c = cursor(file_.string());
  ASSERT_TRUE(c);
  // The top three bits of last_synced_at carry a mark of the profile, 7 for Pi and 5 for Oh My Pi.
  // Both set the sign bit, so the cast to unsigned is needed: shifting the negative value would
  // give a negative number.
  EXPECT_EQ(static_cast<std::uint64_t>(c->last_synced_at) >> 61, 7u);
  // The offset covers the whole body, including the lines that gave no row.
  EXPECT_EQ(c->last_byte_offset, static_cast<std::int64_t>(body.size()));
  // Unchanged: nothing read, nothing written.
  const SessionSyncResult again = run();
  EXPECT_EQ(again.imported + again.skipped, 0u);
  // Appended: only the new entry is read.
  write(file_, body + assistant("e2", 7), /*append=*/false);
  const SessionSyncResult grown = run();
  EXPECT_EQ(grown.imported, 1u);
  EXPECT_EQ(grown.skipped, 0u);
  // A change before the old end: read from the start, the ledger keeps what is known.
  std::string changed = body + assistant("e2", 7);
  // The replacement is as long as the text it replaces, so the old part keeps its size and only
  // its bytes tell that it changed.
  changed.replace(changed.find("not json"), 8, "NOT JSON");
  write(file_, changed + assistant("e3", 8));
  const SessionSyncResult reread = run();
  EXPECT_EQ(reread.imported, 1u);
  // The four known entries are e1, the two without an id, and e2; e3 is the new one.
  EXPECT_EQ(reread.skipped, 4u);
  // An entry first seen without an id and then with one is the same entry.
  write(file_, changed + assistant("e3", 8) + assistant("late-id", 6));
  // The new line differs from the earlier ones with output 6 just by its id, so the receipt by
  // content has to catch it.
  EXPECT_EQ(run().skipped, 1u);
}

TEST_F(PiImportTest, HeaderRulesPerProfile) {
  const std::string title = R"({"type":"title","title":"x"})" "\n";
  struct Case {
    const PiFamilySyncProfile* profile;
    std::string body;
    std::string error;  // empty: no error
    std::uint32_t imported = 0, deferred = 0;
  };
  // A title line before the header is accepted for Oh My Pi and refused for Pi. An empty file is
  // an error, but a header cut off in mid-line is deferred without one, since the rest may still
  // be written.
  const std::vector<Case> cases = {
      {&kPiSyncProfile, title + kHeader + assistant("a", 1), "Pi 会话的首条有效 JSON 不是 session header"},
      {&kOmpSyncProfile, title + kHeader + assistant("a", 1), "", 1},
      {&kPiSyncProfile, "", "Pi 会话没有有效 header"},
      {&kPiSyncProfile, R"({"type":"session","id":"../x"})" "\n", "Pi 会话 header 缺少 id"},
      {&kPiSyncProfile, R"({"type":"sess)", "", 0, 1},
  };
  for (const auto& c : cases) {
    // gtest runs SetUp once per test, not per table row, so it is called again before each case
    // writes its file.
    SetUp();
    write(file_, c.body);
    const SessionSyncResult r = run(*c.profile);
    if (c.error.empty()) {
      EXPECT_TRUE(r.errors.empty()) << c.body;
    } else {
      ASSERT_EQ(r.errors.size(), 1u) << c.body;
      EXPECT_EQ(r.errors[0], file_.string() + ": 配置错误: " + c.error);
    }
    EXPECT_EQ(r.imported, c.imported) << c.body;
    EXPECT_EQ(r.deferred_files, c.deferred) << c.body;
  }
}

TEST_F(PiImportTest, IdsIgnoreMemberOrderAndFollowContent) {
  // Takes the ids straight from parsed text. m refers into e, so e has to stay alive until
  // pi_entry_ids returns.
  auto ids = [](const std::string& text) {
    auto e = *json::parse(text);
    const json::Value& m = e["message"];
    return pi_entry_ids(kPiSyncProfile, e, "assistant", m["usage"], &m);
  };
  const auto a = ids(R"({"id":"e","timestamp":1,"message":{"content":"x","usage":{"input":1,"output":2}}})");
  // The same entry as a with its members reordered and spaces added; c below keeps the id and
  // changes just the content from x to y.
  const auto b = ids(R"({"timestamp":1,"id":"e","message":{"usage":{ "output":2, "input":1 },"content":"x"}})");
  const auto c = ids(R"({"id":"e","timestamp":1,"message":{"content":"y","usage":{"input":1,"output":2}}})");
  EXPECT_EQ(a.request_id, b.request_id);
  EXPECT_EQ(a.semantic_id, b.semantic_id);
  EXPECT_EQ(a.request_id, c.request_id);
  EXPECT_NE(a.semantic_id, c.semantic_id);
  EXPECT_TRUE(a.request_id.starts_with("pi_session:"));
  EXPECT_TRUE(a.semantic_id.starts_with("pi_session_semantic:"));
}

TEST_F(PiImportTest, EntryRulesTable) {
  struct Case {
    const char* name;
    std::string entry;
    std::string want;  // status,error,latency,provider,model,total; "none" for no row
  };
  // Wraps a message in an entry stamped 10:00:05. The latency case counts back from that time: its
  // message is stamped 10:00:04.5, which gives 500 ms in place of the given duration of 50.
  auto msg = [](const std::string& message) {
    return R"({"type":"message","id":"x","timestamp":"2026-03-10T10:00:05Z","message":)" + message + "}";
  };
  // An aborted or failed request gives a row even with empty usage, while a normal one whose
  // counts are all zero gives none. A tool result's own provider and model are passed over for the
  // fallback names.
  const std::vector<Case> cases = {
      {"aborted", msg(R"({"role":"assistant","stopReason":"aborted","usage":{}})"),
       "499,Pi request aborted,0,_pi_session,unknown,0"},
      {"error", msg(R"({"role":"assistant","stopReason":"error","errorMessage":" boom ","usage":{}})"),
       "500,boom,0,_pi_session,unknown,0"},
      {"duration too short, timestamps used",
       msg(R"({"role":"assistant","duration":50,"timestamp":"2026-03-10T10:00:04.5Z","usage":{"input":1}})"),
       "200,,500,_pi_session,unknown,0"},
      {"tool result", msg(R"({"role":"toolResult","provider":"p","model":"m","usage":{"input":1}})"),
       "200,,0,_pi_session,unknown,0"},
      {"scientific cost", msg(R"({"role":"assistant","model":"m","usage":{"cost":{"total":"1.5e-3"}}})"),
       "200,,0,_pi_session,m,0.0015"},
      {"parts add up", msg(R"({"role":"assistant","usage":{"cost":{"total":0,"input":0.1,"output":"0.1","cacheRead":-3}}})"),
       "200,,0,_pi_session,unknown,0.2"},
      {"nothing", msg(R"({"role":"assistant","usage":{"input":0}})"), "none"},
      {"model usage is Oh My Pi's", R"({"type":"model_usage","usage":{"input":1}})", "none"},
  };
  for (const auto& c : cases) {
    auto row = parse_pi_usage_entry(kPiSyncProfile, *json::parse(c.entry), "s", true, 0, 0);
    std::string got = "none";
    if (row) {
      // Takes the total if it is positive and otherwise input plus output: with a total of 0, the
      // parts 0.1 and "0.1" give 0.2.
      core::Decimal t = row->cost_total.signum() > 0 ? row->cost_total : core::Decimal();
      if (t.is_zero()) {
        t = *row->cost_input.checked_add(row->cost_output);
      }
      got = fmt::format("{},{},{},{},{},{}", row->status_code, row->error_message.value_or(""),
                        row->latency_ms, row->provider_id, row->model, t.normalized().to_string());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The same entry gave no row under the Pi profile in the table above.
  EXPECT_TRUE(parse_pi_usage_entry(kOmpSyncProfile,
                                   *json::parse(R"({"type":"model_usage","usage":{"input":1}})"),
                                   "s", true, 0, 0));
  // A ten-digit number is read as seconds and multiplied by 1000, a thirteen-digit one is kept as
  // milliseconds. A number with a fraction is refused, though a fraction in a text time stamp
  // counts.
  for (const auto& [text, want] : std::vector<std::pair<const char*, std::optional<std::int64_t>>>{
           {"1773136800", 1773136800000},
           {"1773136800000", 1773136800000},
           {"1773136800.5", std::nullopt},
           {"\"2026-03-10T10:00:00.5Z\"", 1773136800500}}) {
    const json::Value v = *json::parse(text);
    EXPECT_EQ(pi_timestamp_ms(&v), want) << text;
  }
}

TEST_F(PiImportTest, SubagentResultsExpandIntoRows) {
  // The first result carries messages and gives a row for each of its two assistant messages, 1
  // and 2 tokens. The second has no messages, so its own usage becomes the third row.
  const std::string result =
      R"({"type":"message","id":"t1","timestamp":"2026-03-10T10:00:05Z","message":{"role":"toolResult",)"
      R"("toolName":"subagent","details":{"mode":"parallel","results":[)"
      R"({"messages":[{"role":"assistant","usage":{"input":1}},{"role":"user"},)"
      R"({"role":"assistant","usage":{"input":2}}]},)"
      R"({"model":"m","usage":{"input":3,"cost":0.5}}]}}})" "\n";
  write(file_, kHeader + result);
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(text("SELECT total_cost_usd FROM proxy_request_logs WHERE input_tokens = 3"), "0.5");
}

TEST_F(PiImportTest, ChildSessionFilesCountOnceAfterTheCutoff) {
  const fs::path child = dir_ / "s-1" / "child.jsonl";
  // Five seconds ahead of the clock, so that these entries fall after the cut-off the run records;
  // 1000 lies in 1970, well before it.
  const std::string now = std::to_string(current_unix_secs() + 5);
  auto tool_result = [&](const std::string& id, const std::string& ts) {
    // The result names the child's file in sessionFile, which ties the parent's figure to the
    // entries of that file.
    return R"({"type":"message","id":")" + id + R"(","timestamp":)" + ts +
           R"(,"message":{"role":"toolResult","toolName":"subagent","usage":{"input":9},)"
           R"("details":{"sessionFile":")" + child.string() + R"("}}})" "\n";
  };
  // Before the cut-off a parent keeps its own figure; after it the child file counts instead.
  write(file_, kHeader + tool_result("before", "1000") + tool_result("after", now));
  write(child, std::string(R"({"type":"session","id":"c-1"})" "\n") +
                   R"({"type":"message","id":"old","timestamp":1000,"message":{"role":"assistant","usage":{"input":1}}})" "\n" +
                   R"({"type":"message","id":"new","timestamp":)" + now +
                   R"(,"message":{"role":"assistant","usage":{"input":2}}})" "\n");
  const SessionSyncResult r = run(kPiSyncProfile, {file_, child});
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.imported, 2u);
  // 9 comes from the parent's "before" and 2 from the child's "new". The parent's "after" and the
  // child's "old" leave no row, so neither side of the cut-off is counted twice.
  EXPECT_EQ(text("SELECT group_concat(input_tokens) FROM (SELECT input_tokens FROM "
                 "proxy_request_logs ORDER BY input_tokens)"),
            "2,9");
  EXPECT_TRUE(cursor("pi:child-cutoff"));
}

TEST_F(PiImportTest, AFailedCommitLeavesNothingAndOtherProfilesCursorsAreNotUsed) {
  write(file_, kHeader + assistant("a", 1));
  fail_next_commit();
  const SessionSyncResult r = run(kOmpSyncProfile);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("提交 Oh My Pi 用量导入事务失败"), std::string::npos) << r.errors[0];
  EXPECT_EQ(rows(), 0);
  heal_commit();
  // The file hasn't changed since the failed run, so importing it now also proves that no cursor
  // was kept from that run.
  EXPECT_EQ(run(kOmpSyncProfile).imported, 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(cursor(file_.string())->last_synced_at) >> 61, 5u);
  const SessionSyncResult pi = run(kPiSyncProfile);
  EXPECT_EQ(pi.imported, 1u) << "an Oh My Pi cursor is read again by Pi";
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
