// The Kimi Code importer over "wire.jsonl" logs of a main agent and a subagent: usage records
// paired with the step that ends after them, the tracker's model and timing per message, rows
// brought up to date when a later read knows more, receipts, and half-written lines.

#include "services/usage/session_import/kimi.hpp"

#include <gtest/gtest.h>

#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// The shared shape lets a usage record and the end of its step carry equal counts, by which a test
// makes them a pair. One cached input token is built in.
std::string usage_json(int in, int out) {
  return R"({"inputOther":)" + std::to_string(in) + R"(,"output":)" + std::to_string(out) +
         R"(,"inputCacheRead":1,"inputCacheCreation":0})";
}
std::string step_begin(const char* uuid, std::int64_t t) {
  return R"({"type":"context.append_loop_event","time":)" + std::to_string(t) +
         R"(,"event":{"type":"step.begin","uuid":")" + uuid + R"(","turnId":"t","step":1}})" "\n";
}
std::string llm_request(const char* model, std::int64_t t) {
  return R"({"type":"llm.request","kind":"loop","time":)" + std::to_string(t) +
         R"(,"model":")" + model + R"("})" "\n";
}
// This record names the model but carries neither a message id nor a time, so it cannot become a
// row without the step that ends after it.
std::string usage_record(const char* model, int in, int out) {
  return R"({"type":"usage.record","model":")" + std::string(model) + R"(","usage":)" +
         usage_json(in, out) + "}\n";
}
// The text in extra goes inside the event after the usage and has to start with a comma. The
// timing fields are passed this way.
std::string step_end(const char* uuid, const char* message_id, std::int64_t t, int in, int out,
                     const char* extra = "") {
  return R"({"type":"context.append_loop_event","time":)" + std::to_string(t) +
         R"(,"event":{"type":"step.end","uuid":")" + uuid + R"(","messageId":")" + message_id +
         R"(","usage":)" + usage_json(in, out) + extra + "}}\n";
}

class KimiImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    sessions_ = tmp_.path() / "sessions";
    // Both logs belong to the session sess-1. The folder under agents sets them apart: calls in
    // main get ids with agent-loop, those in sub-a ids with subagent.
    main_ = sessions_ / "grp" / "sess-1" / "agents" / "main" / "wire.jsonl";
    sub_ = sessions_ / "grp" / "sess-1" / "agents" / "sub-a" / "wire.jsonl";
  }
  SessionSyncResult run() { return sync_kimi_session_usage(*db_, sessions_, snapshot()); }
  // The COALESCE is needed because a call without timing has no first_token_ms, and one null would
  // blank the whole joined text.
  std::string row(const std::string& id) {
    return text("SELECT model || ',' || latency_ms || ',' || COALESCE(first_token_ms, 'null') || "
                "',' || input_tokens || ',' || created_at || ',' || session_id FROM "
                "proxy_request_logs WHERE request_id = ?1",
                {id})
        .value_or("none");
  }
  fs::path sessions_, main_, sub_;
};

TEST_F(KimiImportTest, MainAgentAndSubagentCallsWithTheirModelsAndTiming) {
  const std::int64_t t = 1773136800000;
  // The latency is the wait for the first token plus the stream, 300 + 1200 = 1500. It is not the
  // 2000 ms between the begin and the end of the step.
  std::string main_log = step_begin("u1", t) + llm_request("kimi-k2", t) +
                         usage_record("kimi-k2", 10, 5) +
                         step_end("u1", "m1", t + 2000, 10, 5,
                                  R"(,"llmFirstTokenLatencyMs":300,"llmStreamDurationMs":1200)");
  // A message appended whole names its own provider, which takes the place of agent-loop in the
  // request id. It has no timing fields, so its latency is 0 and its first token null.
  main_log += R"({"type":"agent.message.appended","time":)" + std::to_string(t + 3000) +
              R"(,"message":{"message":{"role":"assistant"},"meta":{"messageId":"m2",)"
              R"("model":{"provider":"moonshot","model":"kimi-k2"},"usage":)" +
              usage_json(7, 7) + "}}}\n";
  // A usage record marked with another agent's id must not add a row to this log.
  main_log += R"({"type":"usage.record","agentId":"other","model":"x","usage":{}})" "\n";
  write(main_, main_log);
  // The last usage record has no step end after it, so it makes no row. That leaves m1, m2 and sm1
  // as the three imports.
  write(sub_, usage_record("kimi-sub", 3, 3) + step_end("s1", "sm1", t, 3, 3) +
                  usage_record("kimi-sub", 4, 4));
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(r.files_scanned, 2u);
  EXPECT_EQ(row("kimi:agent-loop:m1"), "kimi-k2,1500,300,10,1773136801,sess-1");
  EXPECT_EQ(row("kimi:moonshot:m2"), "kimi-k2,0,null,7,1773136803,sess-1");
  EXPECT_EQ(row("kimi:subagent:sm1").substr(0, 9), "kimi-sub,");
  EXPECT_EQ(cursor("kimi:" + main_.string())->parser_state, kKimiParserState);
  const SessionSyncResult again = run();
  EXPECT_EQ(again.files_scanned, 0u);
}

TEST_F(KimiImportTest, AKnownCallFollowsWhatTheLogLearnsLater) {
  const std::int64_t t = 1773136800000;
  // First seen with no model and no timing.
  write(main_, step_end("u1", "m1", t + 2000, 10, 5));
  EXPECT_EQ(run().imported, 1u);
  // With no model known the row says "unknown", and created_at is the end of the step, t + 2000.
  EXPECT_EQ(row("kimi:agent-loop:m1"), "unknown,0,null,10,1773136802,sess-1");
  // The same message id now comes with a model and with timing. The row is updated in place, and
  // created_at moves from 1773136802 to 1773136801, in line with t + 1500 ms.
  write(main_, step_begin("u1", t) + llm_request("kimi-k2", t) +
                   step_end("u1", "m1", t + 2000, 10, 5,
                            R"(,"llmFirstTokenLatencyMs":300,"llmStreamDurationMs":1200)"));
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(row("kimi:agent-loop:m1"), "kimi-k2,1500,300,10,1773136801,sess-1");
  touch(main_);
  const SessionSyncResult same = run();
  EXPECT_EQ(same.imported, 0u);
  // A touched log of unchanged size is read again, but a call that brings nothing new leaves its
  // row alone and counts as skipped.
  EXPECT_EQ(same.skipped, 1u);
}

TEST_F(KimiImportTest, AShrunkLogIsReadFromItsStart) {
  write(main_, step_end("u1", "m1", 1000, 1, 1) + step_end("u2", "m2", 1000, 2, 2));
  EXPECT_EQ(run().imported, 2u);
  // One line is shorter than the stored position after two, and that is how the importer notices
  // that the log was replaced.
  write(main_, step_end("u3", "m3", 1000, 3, 3));
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  // The calls m1 and m2 are no longer in the log, so there is nothing to skip; their rows stay,
  // which makes three in total.
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(rows(), 3);
}

TEST_F(KimiImportTest, HalfLinesAndAFailedCommit) {
  const std::string done = step_end("u1", "m1", 1000, 1, 1);
  write(main_, done + step_end("u2", "m2", 1000, 2, 2).substr(0, 20));
  // The insert of the cursor makes the commit fail, and the row of m1 has to go with it, so that
  // the next run can import the call as new.
  fail_next_commit();
  const SessionSyncResult failed = run();
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_TRUE(failed.errors[0].starts_with("Kimi Code session " + main_.string() + ": "));
  EXPECT_EQ(rows(), 0);
  heal_commit();
  EXPECT_EQ(run().imported, 1u);
  // Despite its name, last_line_offset holds a byte position for this importer: the end of the
  // last whole line, before the half-written one.
  EXPECT_EQ(cursor("kimi:" + main_.string())->last_line_offset,
            static_cast<std::int64_t>(done.size()));
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
