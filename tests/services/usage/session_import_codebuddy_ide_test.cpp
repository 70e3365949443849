// The CodeBuddy editor extension importer over the extension's folders: completed requests of
// a conversation index with their models from message files or the workspace index, receipts
// checked before any message file is read, and conversations read again only on a new stamp.

#include "services/usage/session_import/codebuddy_ide.hpp"

#include <gtest/gtest.h>

#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// The messages and started arguments are pasted in as raw JSON, so a caller passes "[]" or a
// bracketed list of ids and can give a start time that is not an integer. The usage is the same
// for each request: 100 input, 7 output, 80 cached and 30 written to the cache.
std::string req(const std::string& id, const char* state, const std::string& messages,
                const char* type = "chat", const char* started = "1773136800123") {
  return R"({"id":")" + id + R"(","state":")" + state + R"(","type":")" + type +
         R"(","startedAt":)" + started + R"(,"messages":)" + messages +
         R"(,"usage":{"inputTokens":100,"outputTokens":7,"cacheTokens":80,"cachedWriteTokens":30}})";
}

class CodebuddyIdeImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    root_ = tmp_.path() / "Data";
    workspace_ = root_ / "a" / "b" / "c" / "history" / "ws1";
    conv_ = workspace_ / "conv-1";
  }
  SessionSyncResult run() { return sync_codebuddy_ide_root(*db_, snapshot(), root_); }
  void message(const std::string& id, const std::string& model) {
    write(conv_ / "messages" / (id + ".json"), R"({"extra":{"modelId":")" + model + "\"}}");
  }
  // Gives "none" when the request has no row, which keeps a missing row apart from one the
  // importer stored with the model "unknown".
  std::string model_of(const std::string& id) {
    return text("SELECT model FROM proxy_request_logs WHERE request_id = ?1",
                {"codebuddy-ide:" + id})
        .value_or("none");
  }
  fs::path root_, workspace_, conv_;
};

TEST_F(CodebuddyIdeImportTest, ModelsFromMessagesThenTheWorkspaceIndex) {
  // The modelMap is looked up by request type, so "agent" serves r2 only. The second entry for
  // conv-1 must not count: if it did, r5 would get "ignored" instead of "unknown".
  write(workspace_ / "index.json",
        R"({"conversations":[{"id":"conv-1","modelMap":{"agent":"custom-x: glm-5 "}},)"
        R"({"id":"conv-1","selectedModelId":"ignored"}]})");
  message("m1", "deepseek-v3");
  message("m5", " custom-acme:kimi-k2 ");
  // Messages are tried from the last one back: r1 takes its model from m5, not m1, and r2 spends
  // its tries on n4, n3 and n2, which have no file. r3 is not complete and r4 has a fractional
  // start time, which leaves three rows.
  write(conv_ / "index.json",
        R"({"requests":[)" + req("r1", "complete", R"(["m1","m5"])") + "," +
            req("r2", "complete", R"(["m1","n2","n3","n4"])", "agent") + "," +
            req("r3", "streaming", "[]") + "," +
            req("r4", "complete", "[]", "chat", "1.5") + "," +
            req("r5", "complete", "[]", "other") + "]}");
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(r.files_scanned, 1u);
  EXPECT_EQ(model_of("r1"), "kimi-k2");
  EXPECT_EQ(model_of("r2"), "glm-5") << "three tries used up before m1";
  EXPECT_EQ(model_of("r5"), "unknown");
  // The input column leaves out both cache counts and stops at zero: 100 - 80 - 30 would be -10.
  // The start time goes from milliseconds to whole seconds, 1773136800123 to 1773136800.
  EXPECT_EQ(text("SELECT input_tokens || ',' || cache_read_tokens || ',' || "
                 "cache_creation_tokens || ',' || created_at || ',' || session_id || ',' || "
                 "data_source FROM proxy_request_logs WHERE request_id = 'codebuddy-ide:r1'"),
            "0,80,30,1773136800,conv-1,codebuddy_ide_session");
  EXPECT_EQ(run().files_scanned, 0u) << "same stamp: not read";
}

TEST_F(CodebuddyIdeImportTest, KnownRequestsReadNoMessageFileAndLaterCompletionsCount) {
  write(conv_ / "index.json", R"({"requests":[)" + req("r1", "complete", R"(["m1"])") + "," +
                                  req("r2", "streaming", R"(["m2"])") + "]}");
  message("m1", "a");
  EXPECT_EQ(run().imported, 1u);
  // The message file now fails to parse: a known request never gets that far.
  write(conv_ / "messages" / "m1.json", "{");
  // r2 completes here for the first time. Its message m2 has no file, and it is imported all the
  // same.
  write(conv_ / "index.json", R"({"requests":[)" + req("r1", "complete", R"(["m1"])") + "," +
                                  req("r2", "complete", R"(["m2"])") + "]}");
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(model_of("r1"), "a");
  // Not JSON: scanned, nothing else, tried again next run.
  write(conv_ / "index.json", "{");
  const SessionSyncResult bad = run();
  EXPECT_EQ(bad.files_scanned, 1u);
  EXPECT_TRUE(bad.errors.empty());
  EXPECT_EQ(run().files_scanned, 1u);
}

TEST_F(CodebuddyIdeImportTest, AFailedCommitLeavesNothing) {
  write(conv_ / "index.json", R"({"requests":[)" + req("r1", "complete", "[]") + "]}");
  fail_next_commit();
  const SessionSyncResult r = run();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("CodeBuddy IDE conversation " +
                                      (conv_ / "index.json").string() + ": "));
  // Row and receipt have to vanish together. A receipt left without its row would make later runs
  // take the request for a known one and skip it.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup"), 0);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
