// The DeepSeek harness importer over logs in the harness's own form, plain and as concatenated
// zstd frames: rows per message and compaction with latency from the open steps (carried in the
// cursor between runs), receipts, frames cut short, rewritten logs, the per-run read budget and
// the bound on what one frame may inflate to.

#include "services/usage/session_import/dsh.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Builds the line that opens a step. The pair of turn and step is what ties it to the answer that
// follows, and the newline matters because a line without one counts as half-written.
std::string step_start(int turn, int step, std::int64_t time) {
  return R"({"type":"step/start","time":)" + std::to_string(time) + R"(,"data":{"turn":)" +
         std::to_string(turn) + R"(,"step":)" + std::to_string(step) + "}}\n";
}

// A null id leaves out both the message id and the provider, so the importer has to make an id of
// its own. The text in extra lands inside the data object after the usage, so it must start with a
// comma.
std::string answer(const char* id, int turn, int step, std::int64_t time, int output = 5,
                   const char* model = "deepseek-chat", const std::string& extra = "") {
  std::string message = id ? R"({"id":")" + std::string(id) + R"(","source":{"model":")" + model +
                                 R"(","provider":"deepseek"}})"
                           : R"({"source":{"model":")" + std::string(model) + R"("}})";
  return R"({"type":"assistant/message","time":)" + std::to_string(time) + R"(,"data":{"turn":)" +
         std::to_string(turn) + R"(,"step":)" + std::to_string(step) + R"(,"message":)" +
         message + R"(,"usage":{"inputTokens":10,"outputTokens":)" + std::to_string(output) +
         R"(,"cacheReadTokens":2,"cacheWriteTokens":1})" + extra + "}}\n";
}

// ZSTD_compressBound gives the largest size the result can have, so one call has room enough, and
// the resize then cuts the buffer to the bytes written. Each call yields one complete frame, so
// joined results form a log of several frames.
std::string zstd_frame(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

class DshImportTest : public testing::ImporterFixture {
 protected:
  // The base SetUp has to come first because price() writes to the database it opens. The folder
  // above each log, such as sess-1, is what the rows carry as session id.
  void SetUp() override {
    ImporterFixture::SetUp();
    price("deepseek-chat", "1", "2", "0.5", "1");
    root_ = tmp_.path() / "sessions";
    plain_ = root_ / "g" / "sess-1" / "session.1.jsonl";
    packed_ = root_ / "g" / "sess-2" / "session.1.jsonl.zstd";
  }
  // Takes a new snapshot for each call, so a run sees the cursors that the run before it stored.
  SessionSyncResult run(DshLimits limits = {}) {
    return import_dsh_sessions(*db_, snapshot(), root_, limits);
  }
  std::string row(const std::string& request_id) {
    // In SQL a null operand makes the whole joined text null, hence the COALESCE around the two
    // columns that may be empty.
    return text("SELECT latency_ms || ',' || COALESCE(first_token_ms, 'null') || ',' || "
                "output_tokens || ',' || provider_id || ',' || COALESCE(pricing_model, 'null') "
                "|| ',' || created_at || ',' || session_id FROM proxy_request_logs WHERE "
                "request_id = ?1",
                {request_id})
        .value_or("none");
  }
  // Cursors of this importer are stored under the path with a dsh: prefix, not under the bare
  // path.
  std::string key(const fs::path& p) { return "dsh:" + p.string(); }
  fs::path root_, plain_, packed_;
};

TEST_F(DshImportTest, PlainLogWithLatencyFirstTokenCompactionAndAHalfLine) {
  // Log times are in milliseconds while created_at is in whole seconds, so t + 500 still gives
  // 1773136800.
  const std::int64_t t = 1773136800000;
  std::string log = step_start(1, 1, t);
  // The step opened at t, so the latency is 500. The first token is expected at 200, which is
  // time0 less t; the time field would have given 300.
  log += answer("m1", 1, 1, t + 500, 5, "deepseek-chat",
                R"(,"stream":[{"time":)" + std::to_string(t + 300) + R"(,"time0":)" +
                    std::to_string(t + 200) + "}]");
  log += step_start(1, 2, t);
  // This answer comes 99 ms after its step opened, yet the row below expects latency 0: so short a
  // gap is not recorded.
  log += answer("m2", 1, 2, t + 99);
  // No step 9 of turn 9 was opened, so there is nothing to time this answer from. Its 1999 ms
  // round down to created_at 1, which the query below uses to find the row.
  log += answer(nullptr, 9, 9, 1999, 7, "vendor:deepseek-chat");
  // The input count does not fit in 32 bits and is expected to be stored as the cap, 4294967295.
  // The provider name with "account" in it leads to a provider id of its own.
  log += R"({"type":"compaction/summary","time":)" + std::to_string(t) +
         R"(,"data":{"compactionId":"c1","model":"deepseek-chat","provider":"deepseek-account",)"
         R"("usage":{"inputTokens":5000000000}}})" "\n";
  log += answer("zero", 1, 3, t + 1, 0);  // all four counts 0 would need input 0 too
  const std::string half = answer("m3", 2, 1, t + 5);
  // Thirty characters of the m3 line, without its newline, stand for a line still being written.
  write(plain_, log + half.substr(0, 30));
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  // The five are m1, m2, the answer without an id, the compaction and the one with output 0, which
  // still has input tokens.
  EXPECT_EQ(r.imported, 5u);
  EXPECT_EQ(row("dsh:m1"), "500,200,5,_dsh_session,null,1773136800,sess-1");
  EXPECT_EQ(row("dsh:m2"), "0,null,5,_dsh_session,null,1773136800,sess-1");
  // Each underscore matches exactly one character, so the pattern fixes the length of the digest
  // without spelling it out, and short ids such as dsh:m1 fall outside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE request_id LIKE 'dsh:' || "
                  "'________________________________________________________________' AND "
                  "pricing_model = 'deepseek-chat' AND created_at = 1"),
            1)
      << "an id from the record's digest, priced under the name after the colon";
  EXPECT_EQ(text("SELECT provider_id || ',' || provider_type || ',' || data_source || ',' || "
                 "input_tokens FROM proxy_request_logs WHERE request_id = 'dsh:compaction:c1'"),
            "_dsh_account_session,dsh_account_session,dsh_session,4294967295");
  auto c = cursor(key(plain_));
  ASSERT_TRUE(c);
  // The offset stops after the last whole line, so the next run meets the half line again from its
  // beginning.
  EXPECT_EQ(c->last_byte_offset, static_cast<std::int64_t>(log.size()));
  // Both opened steps were closed by their answers, so no open step is left to carry over.
  EXPECT_EQ(c->parser_state, "[]");
  // Unchanged apart from the half line: read from the cursor, nothing new.
  EXPECT_EQ(run().imported, 0u);
  write(plain_, log + half);
  EXPECT_EQ(run().imported, 1u);
  write(plain_, log + half);  // touched, same size as the cursor: not read
  const SessionSyncResult unchanged = run();
  EXPECT_EQ(unchanged.files_scanned, 0u) << "read from the cursor, nothing new: not counted";
  EXPECT_EQ(unchanged.imported + unchanged.skipped, 0u);
}

TEST_F(DshImportTest, AnOpenStepCarriesOverToTheNextRun) {
  write(plain_, step_start(1, 1, 1000));
  EXPECT_EQ(run().imported, 0u);
  // Each entry holds the turn and step as a pair, then the time the step opened.
  EXPECT_EQ(cursor(key(plain_))->parser_state, "[[[1,1],1000]]");
  // The second run starts behind the step line, so the 250 ms (1250 less 1000) can come only from
  // the state kept in the cursor.
  write(plain_, step_start(1, 1, 1000) + answer("m", 1, 1, 1250));
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(row("dsh:m").substr(0, 4), "250,");
}

TEST_F(DshImportTest, ConcatenatedFramesOneCutShortAndARewrite) {
  const std::string f1 = zstd_frame(answer("a", 1, 1, 1000));
  const std::string f2 = zstd_frame(answer("b", 1, 2, 1000) + answer("c", 1, 3, 1000));
  const std::string f3 = zstd_frame(answer("d", 1, 4, 1000));
  // Without its last three bytes the third frame is incomplete, so it has to wait while the two
  // before it are imported.
  write(packed_, f1 + f2 + f3.substr(0, f3.size() - 3));
  EXPECT_EQ(run().imported, 3u);
  // For packed logs the offset counts compressed bytes and rests on a frame boundary.
  EXPECT_EQ(cursor(key(packed_))->last_byte_offset, static_cast<std::int64_t>(f1.size() + f2.size()));
  write(packed_, f1 + f2 + f3);
  EXPECT_EQ(run().imported, 1u);
  // Rewritten so that the stored offset falls inside a frame: read again from the start.
  const std::string all = zstd_frame(answer("a", 1, 1, 1000) + answer("e", 1, 5, 1000) +
                                     std::string(200, '\n'));
  write(packed_, all + all);
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.imported, 1u);
  // The two copies hold a, e, a, e. The first e is new; both a's and the second e are already
  // known, which makes three skipped.
  EXPECT_EQ(r.skipped, 3u);
}

TEST_F(DshImportTest, ARunReadsAtMostItsBudgetAndTheRestWaits) {
  std::string frames, lines;
  for (int i = 0; i < 6; ++i) {
    const std::string a = answer(("p" + std::to_string(i)).c_str(), 1, i, 1000);
    lines += a;
    frames += zstd_frame(answer(("z" + std::to_string(i)).c_str(), 1, i, 1000));
  }
  write(plain_, lines);
  write(packed_, frames);
  // The ids and step numbers all have one digit, so the lines are equally long and the budget
  // equals two of the six plain lines.
  const DshLimits small{.read_budget = 2 * answer("p0", 1, 0, 1000).size()};
  const SessionSyncResult first = run(small);
  EXPECT_EQ(first.deferred_files, 2u);
  EXPECT_LT(first.imported, 12u);
  std::uint32_t total = first.imported;
  // The cap on rounds makes a run that no longer gets ahead fail the test instead of looping
  // forever.
  for (int i = 0; i < 12 && total < 12; ++i) {
    total += run(small).imported;
  }
  EXPECT_EQ(total, 12u);
  EXPECT_EQ(run(small).deferred_files, 0u);
}

TEST_F(DshImportTest, AFrameInflatingPastTheBoundFailsTheLog) {
  // Four MiB of newlines pack into a very small frame, so a check of the file's size would not
  // notice it; the bound is on the inflated size.
  write(packed_, zstd_frame(answer("a", 1, 1, 1000) + std::string(4 * 1024 * 1024, '\n')));
  const SessionSyncResult r = run({.max_frame_output = 1024 * 1024});
  ASSERT_EQ(r.errors.size(), 1u);
  // Just the beginning is compared, since the detail after the last colon is left open. Byte 0 is
  // the place in the file where the failing frame starts.
  EXPECT_TRUE(r.errors[0].starts_with("DeepSeek Harness 会话 " + packed_.string() +
                                      ": 解压 DSH 会话日志帧失败（" + packed_.string() +
                                      " 第 0 字节处）: "))
      << r.errors[0];
  // The frame begins with a valid answer, yet nothing of it is kept, and without a cursor the next
  // run will try the log again.
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(cursor(key(packed_)));
}

TEST_F(DshImportTest, BadStateAndAFailedCommitLeaveNothing) {
  write(plain_, answer("a", 1, 1, 1000));
  // The failure is tied to the insert of the cursor. That the row and the receipt vanish too shows
  // that the three share one transaction.
  fail_next_commit();
  const SessionSyncResult failed = run();
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup"), 0);
  heal_commit();
  EXPECT_EQ(run().imported, 1u);
  // Setting last_modified to 1 makes the log look changed, so the importer gets as far as parsing
  // the broken state.
  exec("UPDATE session_log_sync SET parser_state = 'nope', last_modified = 1");
  write(plain_, answer("a", 1, 1, 1000) + answer("b", 1, 2, 1000));
  const SessionSyncResult bad = run();
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_NE(bad.errors[0].find("Invalid DSH session parser state: "), std::string::npos);
}

TEST(DshParserStateTest, RoundTripsAndRefusesOtherShapes) {
  DshParserState s;
  s.open_steps[{-1, 3}] = 42;
  EXPECT_EQ(dsh_parser_state_json(s), "[[[-1,3],42]]");
  EXPECT_EQ(parse_dsh_parser_state("[[[-1,3],42]]")->open_steps, s.open_steps);
  // In order: an object in place of the array, a key that is no pair, a pair with one number, a
  // fractional time, and text that is not JSON.
  for (const char* bad : {"{}", "[[1,2]]", "[[[1],2]]", "[[[1,2],1.5]]", "x"}) {
    EXPECT_FALSE(parse_dsh_parser_state(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
