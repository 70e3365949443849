// The Copilot CLI importer over "events.jsonl" in the CLI's own form: one row per usage event,
// counts from the token details with their fallbacks, the provider of the session's current
// model, receipts against a second count, and the re-read of a changed log.

#include "services/usage/session_import/copilot.hpp"

#include <gtest/gtest.h>

#include "session_import_fixture.hpp"
#include "tools/copilot/session_logs.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Both arguments are pasted in unescaped, so `usage` must already be valid JSON. The trailing
// newline makes each result a whole line, which lets tests join events into a log or cut one short
// on purpose.
std::string usage_event(const std::string& id, const std::string& usage,
                        const char* ts = "2026-03-10T10:00:00.500Z") {
  return R"({"type":"session.usage_record","id":")" + id + R"(","timestamp":")" + ts +
         R"(","data":{"usage":)" + usage + "}}\n";
}

class CopilotImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    // Only this model gets a price, so a row whose model is anything else has none to be costed
    // with.
    price("gpt-5", "1", "10", "0.1", "1");
    state_ = tmp_.path() / "session-state";
    // The folder name `sess-1` becomes the middle part of the request ids, as in
    // `copilot:sess-1:e1`.
    log_ = state_ / "sess-1" / "events.jsonl";
  }
  // The snapshot is taken anew on every call, so a second run sees the cursors the first one
  // stored. `acme` is the one provider id passed in; a model prefix outside that set falls back to
  // `_copilot_session`.
  SessionSyncResult run() { return sync_copilot_session_state(*db_, snapshot(), state_, {"acme"}); }
  // Joins the columns into one string so that a single comparison covers them all. In SQL, `||`
  // with a NULL gives NULL, hence the COALESCE around the one column expected to be empty at
  // times; a missing row reads as "none".
  std::string counts(const std::string& request_id) {
    return text("SELECT input_tokens || ',' || output_tokens || ',' || cache_read_tokens || ',' "
                "|| cache_creation_tokens || ',' || provider_id || ',' || latency_ms || ',' || "
                "COALESCE(first_token_ms, 'null') FROM proxy_request_logs WHERE request_id = ?1",
                {request_id})
        .value_or("none");
  }
  fs::path state_, log_;
};

TEST_F(CopilotImportTest, CountsDetailsFallbacksAndTheProviderOfTheCurrentModel) {
  std::string log;
  log += R"({"type":"session.start","data":{"selectedModel":"acme/gpt-5"}})" "\n";
  // Output takes 7 from the details, not 1 from `outputTokens`. The first cache_read entry, 1.5,
  // is no whole number, so the count falls back to 30 and the later 9 is not used. Cache writes
  // have no detail and take 80. The expected input of 0 fits 100 - 30 - 80 = -10 held at zero.
  log += usage_event("e1", R"({"model":"gpt-5","duration":1500,"timeToFirstTokenMs":0.4,)"
                           R"("copilotUsage":{"tokenDetails":[{"tokenType":"cache_read","tokenCount":1.5},)"
                           R"({"tokenType":"cache_read","tokenCount":9},{"tokenType":"output","tokenCount":7}]},)"
                           R"("cacheReadTokens":30,"cacheWriteTokens":80,"inputTokens":100,"outputTokens":1})");
  log += R"({"type":"session.model_change","data":{"newModel":"other/gpt-5"}})" "\n";
  // Each field here is out of range in its own way: a blank model is stored as "unknown",
  // 5000000000 is capped at 4294967295, a fractional duration becomes 0 and a negative first-token
  // time becomes null.
  log += usage_event("e2", R"({"model":" ","inputTokens":5000000000,"duration":1500.5,"timeToFirstTokenMs":-1})");
  // With an empty id, the accounting sequence stands in and gives the request id ending in `seq7`.
  log += usage_event("", R"({"model":"gpt-5","inputTokens":3,"accounting":{"sequence":7}})");
  log += usage_event("", R"({"model":"gpt-5","inputTokens":3})");                       // no id
  // The same instant as the other events, but written as epoch seconds; the importer accepts no
  // such timestamp and drops the event.
  log += usage_event("e3", R"({"model":"gpt-5","inputTokens":3})", "1773136800");       // bad time
  log += usage_event("e4", R"({"model":"gpt-5","inputTokens":0})");                     // nothing
  log += usage_event("e1", R"({"model":"gpt-5","inputTokens":3})");                     // again
  log += "garbage\n";
  write(log_, log);
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty());
  // The three are e1, e2 and seq7. Only the repeated e1 counts as skipped; events without an id, a
  // usable time or tokens, and the garbage line, raise neither counter nor an error.
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.files_scanned, 1u);
  EXPECT_EQ(counts("copilot:sess-1:e1"), "0,7,30,80,acme,1500,0");
  EXPECT_EQ(counts("copilot:sess-1:e2"), "4294967295,0,0,0,_copilot_session,0,null");
  EXPECT_EQ(counts("copilot:sess-1:seq7"), "3,0,0,0,_copilot_session,0,null");
  // The timestamp ends in .500Z and is stored as whole seconds, 1773136800. The cost is 0 because
  // "unknown" has no price.
  EXPECT_EQ(text("SELECT model || ',' || created_at || ',' || data_source || ',' || "
                 "input_token_semantics || ',' || total_cost_usd FROM proxy_request_logs WHERE "
                 "request_id = 'copilot:sess-1:e2'"),
            "unknown,1773136800,copilot_session,2,0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup WHERE data_source = "
                  "'copilot_session'"),
            3);
  // Unchanged: not read, not counted.
  const SessionSyncResult again = run();
  EXPECT_EQ(again.files_scanned, 0u);
  EXPECT_EQ(again.imported + again.skipped, 0u);
}

TEST_F(CopilotImportTest, AHalfLineIsReadAgainAndADeletedRowStaysDeleted) {
  const std::string a = usage_event("a", R"({"model":"gpt-5","inputTokens":1})");
  const std::string b = usage_event("b", R"({"model":"gpt-5","inputTokens":2})");
  // The first ten bytes of b have no newline yet, as when the CLI is still writing the line.
  write(log_, a + b.substr(0, 10));
  EXPECT_EQ(run().imported, 1u);
  // The offset is in bytes and stops after the last complete line, so the half line stays outside
  // it.
  EXPECT_EQ(cursor("copilot:v1:" + log_.string())->last_line_offset,
            static_cast<std::int64_t>(a.size()));
  exec("DELETE FROM proxy_request_logs");
  write(log_, a + b);
  const SessionSyncResult r = run();
  // Event a is met again although it lies before the stored offset, and its receipt turns it into
  // a skip; b, now complete, is the one import.
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(rows(), 1) << "the receipt keeps the deleted row out";
  // The file is now smaller than the stored offset. It is read all the same, and b is recognised
  // by its receipt, not by its position.
  write(log_, b);  // rewritten shorter
  const SessionSyncResult shrunk = run();
  EXPECT_EQ(shrunk.imported, 0u);
  EXPECT_EQ(shrunk.skipped, 1u);
}

TEST_F(CopilotImportTest, AFailedCommitLeavesNothing) {
  write(log_, usage_event("a", R"({"model":"gpt-5","inputTokens":1})"));
  // Rows, receipts and the cursor must go in one transaction. If a cursor or receipt outlived the
  // failed commit, the next run would pass over the event and its usage would be lost.
  fail_next_commit();
  const SessionSyncResult r = run();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("GitHub Copilot CLI session " + log_.string() + ": "));
  EXPECT_EQ(r.imported, 0u);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup"), 0);
  EXPECT_FALSE(cursor("copilot:v1:" + log_.string()));
  heal_commit();
  // With no cursor left behind, the unchanged file is read again and imported in full.
  EXPECT_EQ(run().imported, 1u);
}

TEST(CopilotSessionLogs, OnlyFoldersWithAnEventLog) {
  tallowby::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "b");
  // The temporary stream closes at the end of this statement, so the file exists before the
  // lookup. It is empty, which shows that presence alone counts, not content.
  std::ofstream(tmp.path() / "b" / "events.jsonl") << "";
  EXPECT_EQ(tools::copilot::copilot_session_logs({tmp.path() / "a", tmp.path() / "b"}),
            std::vector<fs::path>{tmp.path() / "b" / "events.jsonl"});
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
