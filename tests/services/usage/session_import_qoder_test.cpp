// The Qoder CLI importer over logs of both editions: records of one request folded to the
// largest counts, custom providers priced (their protocol deciding the input semantics), a
// stored row raised and never lowered, links and depth, and a failed COMMIT.

#include "services/usage/session_import/qoder.hpp"

#include <gtest/gtest.h>

#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Checks the Qoder importer on logs of two editions that share one database, through the rows it
// stores, the counts it returns and the cursors it leaves. rec() writes one finished log line with
// a fixed session and time, so lines differ just by request id, counts, provider and model. Each
// run() goes over both editions. Later steps of a test depend on the rows, cursors and ledger of
// the earlier ones, and some change the tables by hand in between.
std::string rec(const std::string& id, int in, int out, int cache_read, const char* provider = "",
                const char* model = "glm-5") {
  std::string s = R"({"type":"assistant","sessionId":"s1","timestamp":"2026-03-10T10:00:00.900Z",)";
  if (*provider) {
    s += R"("customProviderId":")" + std::string(provider) + R"(",)";
  }
  return s + R"("message":{"id":")" + id + R"(","model":")" + model +
         R"(","usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
         std::to_string(out) + R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) +
         R"(,"cache_creation_input_tokens":0}}})" "\n";
}

class QoderImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    // Prices per million tokens in the order input, output, cache read, cache creation.
    price("glm-5", "1", "2", "0.1", "0");
    // The callback supplies the custom providers. acme declares the anthropic protocol and oai
    // declares none, which decides whether cached tokens are taken out of the input; the second
    // edition has no custom providers.
    editions_ = {
        QoderEdition{"qoder", "qoder_session", "_qoder_session", tmp_.path() / "intl/projects",
                     [] {
                       return Result<json::Value>(
                           *json::parse(R"({"acme":{"protocol":"anthropic"},"oai":{}})"));
                     }},
        QoderEdition{"qoder-cn", "qoder_cn_session", "_qoder_cn_session",
                     tmp_.path() / "cn/projects", [] { return Result<json::Value>(json::Value::object()); }},
    };
    log_ = editions_[0].projects_dir / "p" / "s1.jsonl";
  }
  SessionSyncResult run() { return sync_qoder_editions(*db_, snapshot(), editions_); }
  // Joins the checked columns into one text so that a single comparison covers them; "none" means
  // there is no such row.
  std::string row(const std::string& id) {
    return text("SELECT provider_id || ',' || model || ',' || input_tokens || ',' || "
                "output_tokens || ',' || cache_read_tokens || ',' || total_cost_usd || ',' || "
                "data_source || ',' || input_token_semantics FROM proxy_request_logs WHERE "
                "request_id = ?1",
                {id})
        .value_or("none");
  }
  std::vector<QoderEdition> editions_;
  fs::path log_;
};

TEST_F(QoderImportTest, FoldedRequestsCustomProvidersAndBothEditions) {
  // Request a comes in two lines whose output grows from 1 to 9, once with the provider's name in
  // front of the model. With b, c and the other edition's a, five lines make four rows.
  write(log_, rec("a", 100, 1, 40, "acme", "acme/glm-5") + rec("a", 100, 9, 40, "acme") +
                  rec("b", 100, 1, 40, "oai") + rec("c", 5, 5, 0));
  write(editions_[1].projects_dir / "x" / "s.jsonl", rec("a", 3, 3, 0));
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.imported, 4u);
  // 100 x 1 + 9 x 2 + 40 x 0.1 = 122, per million 0.000122.
  EXPECT_EQ(row("qoder:a"), "acme,glm-5,100,9,40,0.0001220,qoder_session,2")
      << "anthropic protocol: input already without the cache";
  // Without the anthropic protocol the 40 cached tokens are part of the input, so 60 remain: 60 +
  // 2 + 4 = 66, per million 0.000066.
  EXPECT_EQ(row("qoder:b"), "oai,glm-5,60,1,40,0.0000660,qoder_session,2");
  EXPECT_EQ(row("qoder:c"), "_qoder_session,glm-5,5,5,0,0,qoder_session,2") << "not priced";
  // The edition's prefix keeps equal request ids of the two editions apart.
  EXPECT_EQ(row("qoder-cn:a"), "_qoder_cn_session,glm-5,3,3,0,0,qoder_cn_session,2");
  const SessionSyncResult again = run();
  EXPECT_EQ(again.files_scanned, 0u);
}

TEST_F(QoderImportTest, AStoredRowIsRaisedNeverLowered) {
  write(log_, rec("a", 10, 5, 0));
  run();
  // Puts the stored output above anything in the log, so the next run has to raise the input to 20
  // and leave the 50 alone.
  exec("UPDATE proxy_request_logs SET output_tokens = 50 WHERE request_id = 'qoder:a'");
  write(log_, rec("a", 20, 5, 0));
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(row("qoder:a"), "_qoder_session,glm-5,20,50,0,0,qoder_session,2");
  // The extra empty line changes the file, so it is read again, but no count is larger and the
  // request is skipped.
  write(log_, rec("a", 20, 5, 0) + "\n");
  const SessionSyncResult same = run();
  EXPECT_EQ(same.imported, 0u);
  EXPECT_EQ(same.skipped, 1u);
  // A row the user removed stays removed.
  exec("DELETE FROM proxy_request_logs");
  // The larger input would raise a row, but none is left. The ledger still knows the request, so
  // it isn't inserted anew.
  write(log_, rec("a", 30, 5, 0));
  EXPECT_EQ(run().skipped, 1u);
  EXPECT_EQ(rows(), 0);
}

TEST_F(QoderImportTest, HalfLinesWaitAndAShrunkLogIsReadAgain) {
  const std::string a = rec("a", 1, 1, 0);
  // The cut removes the newline too, so b's line is unfinished and the cursor stays right behind
  // a, counted in bytes.
  write(log_, a + rec("b", 2, 2, 0).substr(0, 25));
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(cursor("qoder:v3:" + log_.string())->last_line_offset,
            static_cast<std::int64_t>(a.size()));
  // This line is exactly as long as a's, so the file now ends at the saved offset. Reading on from
  // there would find nothing; c is found because the file is read from the start.
  write(log_, rec("c", 3, 3, 0));  // rewritten shorter
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(rows(), 2);
}

TEST_F(QoderImportTest, DepthLinksAndAFailedCommit) {
  fs::path deep = editions_[0].projects_dir;
  for (int i = 0; i < 5; ++i) {
    deep /= "d";
  }
  write(deep / "deep.jsonl", rec("deep", 1, 1, 0));
  write(editions_[0].projects_dir / "d/d/d/d/ok.jsonl", rec("ok", 1, 1, 0));
  write(tmp_.path() / "outside" / "o.jsonl", rec("o", 1, 1, 0));
  fs::create_directory_symlink(tmp_.path() / "outside", editions_[0].projects_dir / "link");
  std::vector<fs::path> found;
  collect_qoder_jsonl_files(editions_[0].projects_dir, 0, found);
  // Four folders below the root are still searched, the fifth isn't, and the linked folder isn't
  // entered.
  EXPECT_EQ(found, std::vector<fs::path>{editions_[0].projects_dir / "d/d/d/d/ok.jsonl"});
  fail_next_commit();
  const SessionSyncResult r = run();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("qoder: ")) << r.errors[0];
  EXPECT_EQ(rows(), 0);
  // The ledger has to roll back with the rows. Entries left behind would make the next run treat
  // the request as one the user removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_usage_dedup"), 0);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
