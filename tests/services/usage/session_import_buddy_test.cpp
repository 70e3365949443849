// The CodeBuddy and WorkBuddy importers over logs in the tools' own form: "providerData" with
// "rawUsage" or "usage", sub-agent logs owned by their parent session, byte cursors (half
// lines, shrunk files, unchanged logs) and a failed COMMIT.

#include <gtest/gtest.h>

#include "services/usage/session_import/codebuddy.hpp"
#include "services/usage/session_import/workbuddy.hpp"
#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// One complete record, ending in a line break. Its timestamp is in milliseconds and is stored as
// whole seconds, 1773136800; the model is stored as "glm-5", without the prefix and the spaces.
// The text in extra goes in as it is before "rawUsage", so it must end with a comma.
std::string raw_record(const std::string& id, const char* session, int prompt, int cached,
                       const char* type = "message", const char* extra = "") {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","role":"assistant","sessionId":")" +
         session + R"(","timestamp":1773136800999,"providerData":{"model":"custom-acme: glm-5 ",)" +
         extra + R"("rawUsage":{"prompt_tokens":)" + std::to_string(prompt) +
         R"(,"completion_tokens":4,"prompt_cache_hit_tokens":)" + std::to_string(cached) +
         R"(,"cache_creation_input_tokens":1}}})" "\n";
}

class BuddyImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    projects_ = tmp_.path() / "projects";
  }
  std::string row(const std::string& request_id) {
    // Joins the columns into one string, so that one comparison covers the whole row.
    return text("SELECT model || ',' || input_tokens || ',' || cache_read_tokens || ',' || "
                "cache_creation_tokens || ',' || session_id || ',' || created_at || ',' || "
                "provider_id FROM proxy_request_logs WHERE request_id = ?1",
                {request_id})
        .value_or("none");
  }
  fs::path projects_;
};

TEST_F(BuddyImportTest, CodeBuddyTopLevelAndSubagentLogs) {
  const fs::path top = projects_ / "p" / "sess-a.jsonl";
  const fs::path sub = projects_ / "p" / "sess-a" / "subagents" / "agent-1.jsonl";
  // r1 has a message id and a step number, which together replace the record's id in the request
  // id. The user record is not counted, and r3 is cut after 30 characters with no line break, so
  // it stays unread.
  write(top, raw_record("r1", "sess-a", 100, 30, "message", R"("messageId":"m","stepSeq":-2,)") +
                 raw_record("r2", "sess-a", 5, 0, "function_call") +
                 R"({"id":"u","type":"message","role":"user","providerData":{"rawUsage":{"prompt_tokens":5}}})" "\n" +
                 raw_record("r3", "sess-a", 5, 0).substr(0, 30));
  write(sub, raw_record("r1", "child-s", 9, 0));
  const SessionSyncResult r = sync_codebuddy_projects(*db_, snapshot(), projects_);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(r.files_scanned, 2u);
  // The prompt count includes the cached tokens, so the input is 100 - 30 - 1 = 69.
  EXPECT_EQ(row("codebuddy:sess-a:m:-2"), "glm-5,69,30,1,sess-a,1773136800,_codebuddy_session");
  // The request id keeps the record's own session while the session column holds the parent, taken
  // from the folder above "subagents". Input is 9 - 0 - 1 = 8.
  EXPECT_EQ(row("codebuddy:child-s:r1"), "glm-5,8,0,1,sess-a,1773136800,_codebuddy_session")
      << "a sub-agent row belongs to its parent session";
  EXPECT_EQ(sync_codebuddy_projects(*db_, snapshot(), projects_).files_scanned, 1u)
      << "the log with a half line is read again from its cursor";
  // Shrunk below its cursor: read from the start, known requests skipped.
  write(top, raw_record("r2", "sess-a", 5, 0, "function_call"));
  const SessionSyncResult shrunk = sync_codebuddy_projects(*db_, snapshot(), projects_);
  EXPECT_EQ(shrunk.imported, 0u);
  // r2 was imported by the first run, so reading it again from the start adds no second row.
  EXPECT_EQ(shrunk.skipped, 1u);
  const SessionSyncResult unchanged = sync_codebuddy_projects(*db_, snapshot(), projects_);
  EXPECT_EQ(unchanged.files_scanned, 0u);
}

TEST_F(BuddyImportTest, WorkBuddyLogsWithTheirOwnersAndAFailedCommit) {
  const fs::path top = projects_ / "p" / "s1.jsonl";
  const fs::path sub = projects_ / "p" / "s1" / "subagents" / "a.jsonl";
  // r2 has the other usage form: 7 - 3 = 4 input tokens, with the cached 3 taken from the details
  // list. Its model is a number, so the name becomes "unknown" and requestModelId is not used
  // instead.
  write(top, raw_record("r1", "s1", 10, 2) +
                 R"({"id":"r2","type":"message","role":"assistant","sessionId":"s1","timestamp":5000,)"
                 R"("providerData":{"model":42,"requestModelId":"x","usage":{"inputTokens":7,"outputTokens":1,)"
                 R"("inputTokensDetails":[{"cached_tokens":3}]}}})" "\n");
  write(sub, raw_record("r9", "other", 4, 0));
  fail_next_commit();
  const SessionSyncResult failed = sync_workbuddy_projects(*db_, snapshot(), projects_);
  // One error for each log, so the second is still tried after the first fails.
  ASSERT_EQ(failed.errors.size(), 2u);
  EXPECT_TRUE(failed.errors[0].starts_with("WorkBuddy session " + top.string() + ": "));
  EXPECT_EQ(rows(), 0);
  // The dedup entries are rolled back with the rows; had they stayed, the retry below could take
  // the requests for known ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup"), 0);
  heal_commit();
  const SessionSyncResult r = sync_workbuddy_projects(*db_, snapshot(), projects_);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  // All three arrive on the second run, so the failed one moved no cursor past them.
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(row("workbuddy:s1:r1"), "glm-5,7,2,1,s1,1773136800,_workbuddy_session");
  EXPECT_EQ(row("workbuddy:s1:r2"), "unknown,4,3,0,s1,5,_workbuddy_session");
  // Unlike CodeBuddy's, a WorkBuddy request id is built from the owner s1, not from the "other" in
  // the record.
  EXPECT_EQ(row("workbuddy:s1:r9").substr(0, 6), "glm-5,") << "the owner's session in the id";
  EXPECT_TRUE(cursor("workbuddy:v2:" + top.string()));
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
