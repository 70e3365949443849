// The Grok Build importer over update logs in Grok Build's own form: one row per model of a
// finished turn, the CLI's reported cost against local prices, the settling minute, turns the
// proxy already saw, the byte cursor (half lines, shrunk files, line cursors), the walk of the
// two roots without links, and the upsert that leaves equal rows alone.

#include "services/usage/session_import/grokbuild.hpp"

#include <gtest/gtest.h>

#include "session_import_fixture.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

struct Model {
  std::string name;
  std::int64_t input = 0, output = 0, cached = 0;
  // The reported cost. 5000000000 ticks come out as 0.5 dollars in the tests, so 10000000000 make
  // one dollar.
  std::uint64_t ticks = 0;
  int duration = 0;
};

// Writes one log line, with its timestamp in seconds. A null prompt_id or session_update leaves
// the key out, and session_update is pasted in as raw JSON, so a string needs its own quotes.
std::string turn(std::int64_t time_secs, const std::vector<Model>& models,
                 const char* prompt_id = nullptr, bool partial = false,
                 const char* session_update = "\"turn_completed\"") {
  std::string usage = R"({"costIsPartial":)" + std::string(partial ? "true" : "false") +
                      R"(,"modelUsage":{)";
  for (std::size_t i = 0; i < models.size(); ++i) {
    const Model& m = models[i];
    // The models are written in the order given, so a test can list them out of name order and see
    // the importer sort them.
    usage += (i ? "," : "") + ("\"" + m.name + "\":{\"inputTokens\":" + std::to_string(m.input) +
                               ",\"outputTokens\":" + std::to_string(m.output) +
                               ",\"cachedReadTokens\":" + std::to_string(m.cached) +
                               ",\"apiDurationMs\":" + std::to_string(m.duration) +
                               ",\"costUsdTicks\":" + std::to_string(m.ticks) + "}");
  }
  usage += "}}";
  std::string update = R"({"usage":)" + usage;
  if (session_update) {
    update += R"(,"sessionUpdate":)" + std::string(session_update);
  }
  if (prompt_id) {
    update += R"(,"prompt_id":")" + std::string(prompt_id) + "\"";
  }
  update += "}";
  return R"({"method":"_x.ai/session/update","timestamp":)" + std::to_string(time_secs) +
         R"(,"params":{"update":)" + update + "}}\n";
}

class GrokImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    price("grok-4", "3", "15", "0.75", "0");
    // The first root holds current sessions and the second archived ones. The session id in the
    // rows is the name of the folder that holds updates.jsonl.
    roots_ = {tmp_.path() / "sessions", tmp_.path() / "archived_sessions"};
    log_ = roots_[0] / "proj" / "sess-1" / "updates.jsonl";
  }
  SessionSyncResult run() { return sync_grokbuild_roots(*db_, snapshot(), roots_); }
  std::optional<std::string> total(const std::string& request_id) {
    return text("SELECT total_cost_usd FROM proxy_request_logs WHERE request_id = ?1",
                {request_id});
  }
  // Puts in a row as the proxy would log it, for the check that leaves out turns near proxied
  // traffic.
  void proxy_grok_row(std::int64_t created_at, int status) {
    exec(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
        "status_code, created_at, data_source) VALUES ('p1', 'x', 'grokbuild', 'grok-4', 0, ?1, "
        "?2, 'proxy')",
        {status, created_at});
  }

  std::vector<fs::path> roots_;
  fs::path log_;
  // An hour back is well past the settling minute. The value is fixed once for each test, so turns
  // built with it share one time.
  std::int64_t old_ = current_unix_secs() - 3600;
};

TEST_F(GrokImportTest, OneRowPerModelInNameOrderWithTheReportedCost) {
  // The models are given as grok-4 and then alpha, while the rows are expected in name order,
  // alpha first. The line with another sessionUpdate is not a finished turn, and the broken last
  // line must not raise an error.
  write(log_, turn(old_, {{"grok-4", 1000, 10, 200, 5000000000, 1234}, {"alpha", 5, 6, 0, 0, 0}},
                   "p-1") +
                  turn(old_, {{"grok-4", 0, 0, 0, 99, 0}}, "p-2") +  // only a cost: no row
                  turn(old_, {{"grok-4", 1, 1, 0}}, nullptr, false, "\"agent_message\"") +
                  "not json\n");
  const SessionSyncResult r = run();
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.imported, 2u);
  EXPECT_EQ(r.files_scanned, 1u);
  EXPECT_EQ(rows(), 2);
  // Sorting by rowid shows the order in which the rows were inserted.
  EXPECT_EQ(text("SELECT group_concat(request_id, '|') FROM (SELECT request_id FROM "
                 "proxy_request_logs ORDER BY rowid)"),
            "grok_session:sess-1:p-1:alpha|grok_session:sess-1:p-1:grok-4");
  EXPECT_EQ(total("grok_session:sess-1:p-1:grok-4"), "0.5") << "the CLI's own figure wins";
  // The model alpha has neither a reported cost nor a local price, so its row is kept with a cost
  // of 0.
  EXPECT_EQ(total("grok_session:sess-1:p-1:alpha"), "0");
  EXPECT_EQ(count("SELECT latency_ms FROM proxy_request_logs WHERE model = 'grok-4'"), 1234);
  EXPECT_EQ(count("SELECT input_token_semantics FROM proxy_request_logs WHERE model = 'grok-4'"),
            1);
  EXPECT_EQ(text("SELECT data_source || ',' || provider_id || ',' || session_id || ',' || "
                 "cost_multiplier FROM proxy_request_logs WHERE model = 'grok-4'"),
            "grok_session,_grok_session,sess-1,1.0");

  const SessionSyncResult again = run();
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped, 0u) << "an unchanged log is not read";
}

TEST_F(GrokImportTest, APartialCostIsPricedLocally) {
  // 1000 input of which 200 cached: 800 x 3 + 10 x 15 + 200 x 0.75 per million.
  write(log_, turn(old_, {{"grok-4", 1000, 10, 200, 5000000000}}, "p", /*partial=*/true));
  run();
  // The sum is 2400 + 150 + 150 = 2700 per million, or 0.0027. The reported ticks would have given
  // 0.5, so a partial figure is set aside.
  EXPECT_EQ(total("grok_session:sess-1:p:grok-4"), "0.00270000");
}

TEST_F(GrokImportTest, ATurnUnderAMinuteOldWaitsWithTheCursorAtItsLine) {
  const std::string first = turn(old_, {{"grok-4", 1, 1, 0}}, "a");
  // The second turn is 30 seconds old and may still change, so it is left for later while the
  // first one is imported.
  write(log_, first + turn(current_unix_secs() - 30, {{"grok-4", 2, 2, 0}}, "b"));
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.deferred_files, 1u);
  auto c = cursor(log_.string());
  ASSERT_TRUE(c);
  // The offset is the end of the first line, which is where the waiting line starts.
  EXPECT_EQ(c->last_byte_offset, static_cast<std::int64_t>(first.size()));
  EXPECT_EQ(c->last_modified, 0) << "the log stays changed for the next run";
  // Once settled, the next run starts at the waiting line and keys it by offset.
  write(log_, first + turn(old_, {{"grok-4", 2, 2, 0}}, nullptr));
  EXPECT_EQ(run().imported, 1u);
  // Without a prompt id, the request id uses the byte offset at which the line starts. That offset
  // is the same whether the log is read from its start or from the cursor.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE request_id = ?1",
                  {"grok_session:sess-1:off" + std::to_string(first.size()) + ":grok-4"}),
            1);
}

TEST_F(GrokImportTest, TurnsWithinTenMinutesOfProxiedGrokTrafficAreSkipped) {
  // A gap of exactly 600 seconds still counts as near the proxied request, while 660 seconds does
  // not.
  for (const auto& [gap, imported] : std::vector<std::pair<int, std::uint32_t>>{{600, 0},
                                                                                {660, 1}}) {
    // Opens a new empty database for each gap, so that the row, the cursor and the proxy's request
    // of the first round do not reach the second.
    SetUp();
    proxy_grok_row(old_ - gap, 500);  // failed requests count as activity too
    write(log_, turn(old_, {{"grok-4", 3, 3, 0}}, "t"));
    const SessionSyncResult r = run();
    EXPECT_EQ(r.imported, imported) << gap;
    // The single turn is either imported or skipped, so the two counts add up to 1.
    EXPECT_EQ(r.skipped, 1 - imported) << gap;
  }
}

TEST_F(GrokImportTest, HalfLinesShrunkFilesAndLineCursors) {
  const std::string a = turn(old_, {{"grok-4", 1, 1, 0}});
  const std::string b = turn(old_, {{"grok-4", 2, 2, 0}});
  // Twenty characters of the second line, without a newline, must not be read as a record, and the
  // cursor has to stay in front of them.
  write(log_, a + b.substr(0, 20));
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(cursor(log_.string())->last_byte_offset, static_cast<std::int64_t>(a.size()));
  write(log_, a + b);
  EXPECT_EQ(run().imported, 1u);

  write(log_, a);  // shorter than the cursor: pinned to the end, nothing replayed
  const SessionSyncResult shrunk = run();
  EXPECT_EQ(shrunk.imported + shrunk.skipped, 0u);
  // The offset is pulled back to the new, shorter end, so lines added later are read from there.
  EXPECT_EQ(cursor(log_.string())->last_byte_offset, static_cast<std::int64_t>(a.size()));

  // A line-counting cursor: that many usage records are passed over without counting.
  const fs::path other = roots_[1] / "s2" / "updates.jsonl";
  write(other, a + b + turn(old_, {{"grok-4", 3, 3, 0}}));
  // The row sets a line count of 2 and no byte offset. Its last_modified of 1 differs from the
  // file's time, so the log is read.
  exec("INSERT INTO session_log_sync (file_path, last_modified, last_line_offset, last_synced_at) "
       "VALUES (?1, 1, 2, 0)",
       {other.string()});
  const SessionSyncResult legacy = run();
  // The records for a and b are passed over by the count of 2, which leaves the third as the one
  // import.
  EXPECT_EQ(legacy.imported, 1u);
  EXPECT_EQ(legacy.skipped, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE session_id = 's2'"), 1);
  // After the run the position is kept in bytes, and the line count goes back to 0 so that it is
  // not applied a second time.
  EXPECT_EQ(cursor(other.string())->last_line_offset, 0);
}

TEST_F(GrokImportTest, ACopyInTheArchiveIsSkippedAndChangedCountsUpdateTheRow) {
  write(log_, turn(old_, {{"grok-4", 1, 1, 0}}, "p"));
  // The archived copy lies at a different depth, but the session folder and the prompt id are the
  // same. Both logs therefore give one request id, and the second is skipped.
  write(roots_[1] / "sess-1" / "updates.jsonl", turn(old_, {{"grok-4", 1, 1, 0}}, "p"));
  const SessionSyncResult r = run();
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.files_scanned, 2u);
  write(log_, turn(old_, {{"grok-4", 1, 9, 0}}, "p"));
  // The new text is as long as the old one (1 became 9), so the stored offset would already be at
  // the end of the file. Deleting the cursor makes the log be read from its start.
  exec("DELETE FROM session_log_sync WHERE file_path = ?1", {log_.string()});
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(count("SELECT output_tokens FROM proxy_request_logs"), 9);
}

TEST_F(GrokImportTest, LinksAreNotFollowedAndDepthIsBounded) {
  const fs::path elsewhere = tmp_.path() / "elsewhere" / "s" / "updates.jsonl";
  write(elsewhere, turn(old_, {{"grok-4", 1, 1, 0}}));
  fs::create_directories(roots_[0]);
  // The link points two levels above the file, so link/s/updates.jsonl would turn up if links were
  // followed.
  fs::create_directory_symlink(elsewhere.parent_path().parent_path(), roots_[0] / "link");
  fs::path deep = roots_[0];
  // Seventeen nested folders put this file beyond the depth the walk goes to, whereas log_ lies
  // just two folders down.
  for (int i = 0; i < 17; ++i) {
    deep /= "d";
  }
  write(deep / "updates.jsonl", turn(old_, {{"grok-4", 1, 1, 0}}));
  write(log_, turn(old_, {{"grok-4", 1, 1, 0}}));
  std::vector<fs::path> found;
  collect_grok_update_files(roots_[0], found, 0);
  EXPECT_EQ(found, std::vector<fs::path>{log_});
}

TEST_F(GrokImportTest, UsageFieldsTakeUnsignedIntegersOnly) {
  auto doc = json::parse(
      R"({"inputTokens":5000000000,"outputTokens":-1,"cachedReadTokens":2.5,"costIsPartial":true})");
  // The negative and the fractional count both become 0 without making the other fields fail.
  const GrokModelUsage u = grok_model_usage_fields(*doc);
  // The parser keeps the full value; the cap to 32 bits comes later, when the row is stored, as
  // the last check shows.
  EXPECT_EQ(u.input_tokens, 5000000000u);
  EXPECT_EQ(u.output_tokens, 0u);
  EXPECT_EQ(u.cached_read_tokens, 0u);
  EXPECT_TRUE(u.cost_is_partial);
  // A value that is not an object gives the defaults and no error.
  EXPECT_EQ(grok_model_usage_fields(json::Value("x")), GrokModelUsage{});
  write(log_, turn(old_, {{"grok-4", 5000000000, 1, 0}}));
  run();
  EXPECT_EQ(count("SELECT input_tokens FROM proxy_request_logs"), 4294967295);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
