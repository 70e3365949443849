// The Gemini CLI importer over chat files in both of the CLI's forms: one row per model turn
// with tokens (thoughts counted as output), receipts that outlive deleted rows, turns the proxy
// logged, changed counts updating their row, the file bound, and a turn whose COMMIT fails.

#include "services/usage/session_import/gemini.hpp"

#include <gtest/gtest.h>

#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Returns the bare object without a newline, so that it fits both into a messages array and, with
// a newline added by the caller, into the line form. The cached count is fixed at 2.
std::string gemini_msg(const std::string& id, int input, int output, int thoughts = 0,
                       const char* ts = "2026-03-10T10:00:00Z") {
  return R"({"id":")" + id + R"(","type":"gemini","model":"gemini-2.5-pro","timestamp":")" + ts +
         R"(","tokens":{"input":)" + std::to_string(input) + R"(,"output":)" +
         std::to_string(output) + R"(,"cached":2,"thoughts":)" + std::to_string(thoughts) + "}}";
}

class GeminiImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    price("gemini-2.5-pro", "1.25", "10", "0.3", "0");
    // The importer is given the outer folder and finds the chats under each project on its own.
    tmp_dir_ = tmp_.path() / "tmp";
    chats_ = tmp_dir_ / "proj" / "chats";
  }
  SessionSyncResult run(std::size_t max = kMaxGeminiChatBytes) {
    // The snapshot is loaded anew for each run; max lowers the size bound so that a test needs no
    // huge file.
    return sync_gemini_tmp_dir(*db_, snapshot(), tmp_dir_, max);
  }
  // Looks in session s1 alone, since a request id is made of the prefix, the session id and the
  // message id. A row of another session reads as "none" here.
  std::string output_of(const std::string& id) {
    return text("SELECT CAST(output_tokens AS TEXT) FROM proxy_request_logs WHERE request_id = ?1",
                {"gemini_session:s1:" + id})
        .value_or("none");
  }
  fs::path tmp_dir_, chats_;
};

TEST_F(GeminiImportTest, BothFormsWithSetAndRewind) {
  // The whole-object form, shadowed by a line form of the same stem.
  write(chats_ / "session-a.json", R"({"sessionId":"old","messages":[)" + gemini_msg("x", 1, 1) +
                                       "]}");
  std::string lines;
  // The first line supplies the session id for the message lines after it, which carry none
  // themselves.
  lines += R"({"sessionId":"s1","messages":[]})" "\n";
  lines += gemini_msg("m1", 10, 100, 50) + "\n";
  // A user message has no tokens and must not turn into a row.
  lines += R"({"id":"u1","type":"user","content":"hi"})" "\n";
  lines += gemini_msg("m2", 20, 5) + "\n";
  lines += R"({"$rewindTo":"m2"})" "\n";  // m2 was taken back
  lines += gemini_msg("m3", 30, 6) + "\n";
  // A change of metadata sits among the messages and must neither count as a turn nor stop the
  // reading.
  lines += R"({"$set":{"lastUpdated":"2026-03-10T10:05:00Z"}})" "\n";
  // A model turn whose counts are all zero leaves no row.
  lines += R"({"id":"m4","type":"gemini","tokens":{"input":0,"output":0}})" "\n";
  write(chats_ / "session-a.jsonl", lines);
  write(chats_ / "session-b.json",
        R"({"sessionId":"s2","messages":[)" + gemini_msg("m1", 1, 1) + "]}");
  // The same valid content under a name that does not start with "session-" is passed over, which
  // keeps files_scanned at 2.
  write(chats_ / "notes.json", R"({"sessionId":"s3","messages":[)" + gemini_msg("m1", 1, 1) + "]}");
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.files_scanned, 2u);
  // These are m1 and m3 of session-a.jsonl and m1 of session-b.json. The same message id in two
  // sessions makes two rows.
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(output_of("m1"), "150") << "thoughts count as output";
  EXPECT_EQ(output_of("m2"), "none");
  EXPECT_EQ(output_of("m3"), "6");
  // The value agrees with the two turns that counted, m1 and m3, and not with the eight lines of
  // the file.
  EXPECT_EQ(cursor((chats_ / "session-a.jsonl").string())->last_line_offset, 2);
  EXPECT_EQ(text("SELECT created_at || ',' || data_source || ',' || provider_id || ',' || "
                 "cache_creation_tokens || ',' || cache_read_tokens FROM proxy_request_logs WHERE "
                 "request_id = 'gemini_session:s1:m3'"),
            "1773136800,gemini_session,_gemini_session,0,2");
  // Unchanged: not read; touched: every turn skipped.
  EXPECT_EQ(run().imported + run().skipped, 0u);
  touch(chats_ / "session-a.jsonl");
  const SessionSyncResult touched = run();
  EXPECT_EQ(touched.imported, 0u);
  // The two are m1 and m3 again; session-b was not touched, so it is not read.
  EXPECT_EQ(touched.skipped, 2u);
}

TEST_F(GeminiImportTest, ReceiptsProxyRowsAndChangedCounts) {
  const fs::path f = chats_ / "session-1.json";
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
      "output_tokens, cache_read_tokens, latency_ms, status_code, created_at, data_source) VALUES "
      "('p', 'x', 'gemini', 'models/gemini-2.5-pro', 7, 7, 2, 0, 200, 1773136900, 'proxy')");
  // The turn dup has the same counts as the proxy's row (7, 7 and 2 cached) and lies 100 seconds
  // before it. It is taken as the same request even though the proxy's model name has a models/
  // prefix.
  write(f, R"({"sessionId":"s1","messages":[)" + gemini_msg("a", 1, 1) + "," +
               gemini_msg("dup", 7, 7) + "]}");
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(output_of("dup"), "none");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup WHERE data_source = "
                  "'gemini_session'"),
            2)
      << "the proxied turn keeps a receipt";
  // Deleted by the user: stays deleted. Changed counts of a kept row: the row follows.
  exec("DELETE FROM proxy_request_logs WHERE request_id = 'gemini_session:s1:a'");
  // The log still holds a, whose receipt keeps the deleted row from coming back, so the one import
  // is b.
  write(f, R"({"sessionId":"s1","messages":[)" + gemini_msg("a", 1, 1) + "," +
               gemini_msg("b", 3, 3) + "]}");
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(output_of("a"), "none");
  // The output of b grows from 3 to 9 under the same id. Bringing a row up to date counts as
  // imported.
  write(f, R"({"sessionId":"s1","messages":[)" + gemini_msg("b", 3, 9) + "]}");
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(output_of("b"), "9");
}

TEST_F(GeminiImportTest, BadFilesAreReportedAndTriedAgain) {
  write(chats_ / "session-bad.json", "{ not json");
  // The JSON is valid and merely padded with 2 MiB of spaces, so its size is the one reason to
  // refuse it.
  write(chats_ / "session-big.json",
        R"({"sessionId":"s1","messages":[)" + gemini_msg("a", 1, 1) + "]}" +
            std::string(2 * 1024 * 1024, ' '));
  const SessionSyncResult r = run(/*max=*/1024 * 1024);
  ASSERT_EQ(r.errors.size(), 2u);
  std::vector<std::string> errors = r.errors;
  // The order in which a directory is listed is not fixed, so the errors are sorted before they
  // are compared.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0], "Gemini 会话文件解析失败 " + (chats_ / "session-bad.json").string() +
                           ": 配置错误: JSON 解析失败");
  EXPECT_NE(errors[1].find("1 MiB"), std::string::npos) << errors[1];
  // With no cursor stored, the next run finds the file new and tries it again.
  EXPECT_FALSE(cursor((chats_ / "session-bad.json").string()));
  EXPECT_EQ(rows(), 0);
}

TEST_F(GeminiImportTest, AFailedTurnCommitLeavesNeitherRowNorReceipt) {
  write(chats_ / "session-1.json", R"({"sessionId":"s1","messages":[)" + gemini_msg("a", 1, 1) +
                                       "]}");
  // Here the trigger sits on the table of rows, so the commit of the turn itself fails and not
  // that of the cursor.
  fail_next_commit("proxy_request_logs");
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 0u);
  // A turn that could not be stored is counted as skipped.
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(rows(), 0);
  // A receipt without its row would keep the turn out of later runs, as it does for rows the user
  // deleted, so both must be rolled back together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup"), 0);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
