// The Codex importer over rollouts in the CLI's own shape in a temporary Codex home: rows per
// model request (repeats, cumulative-only totals, usage records, timing), compressed twins,
// files moved to archived_sessions, forked children and continuation pages, deferrals, the
// batches of one file, and the rebuild.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/codex/files.hpp"
#include "services/usage/session_import/codex/parser.hpp"
#include "services/usage/session_import/codex/pass.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "session_import_fixture.hpp"
#include "tools/codex/history/rollout.hpp"

namespace tallowby::services::usage::session_import::codex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kParent = "11111111-1111-4111-8111-111111111111";
constexpr const char* kChild = "22222222-2222-4222-8222-222222222222";
constexpr const char* kThread = "33333333-3333-4333-8333-333333333333";

// Takes an offset in seconds from 10:00:00, so ts(70) is 10:01:10 and ts(800) is 10:13:20. Offsets
// must stay below 3600, because the hour is fixed and the minutes would pass 59.
std::string ts(int sec, int ms = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-03-10T10:%02d:%02d.%03dZ", sec / 60, sec % 60, ms);
  return buf;
}

// The extra text lands inside the payload object after its last field, so it has to begin with a
// comma.
std::string meta(const std::string& id, const std::string& at, const std::string& extra = "") {
  return R"({"timestamp":")" + at + R"(","type":"session_meta","payload":{"id":")" + id +
         R"(","cwd":"/w","originator":"codex_cli")" + extra + "}}\n";
}
std::string turn(const std::string& at, const std::string& model = "gpt-5-codex") {
  return R"({"timestamp":")" + at + R"(","type":"turn_context","payload":{"cwd":"/w","model":")" +
         model + "\"}}\n";
}
std::string user(const std::string& at) {
  return R"({"timestamp":")" + at +
         R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}})" +
         "\n";
}
std::string assistant(const std::string& at) {
  return R"({"timestamp":")" + at +
         R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}})" +
         "\n";
}
// Cached tokens are a part of the input, so the total is input plus output only.
std::string usage_obj(int in, int cached, int out) {
  return R"({"input_tokens":)" + std::to_string(in) + R"(,"cached_input_tokens":)" +
         std::to_string(cached) + R"(,"output_tokens":)" + std::to_string(out) +
         R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(in + out) + "}";
}
// A token_count with totals and (when given) the last request's usage.
std::string token_count(const std::string& at, int tin, int tout,
                        std::optional<std::pair<int, int>> last, const std::string& limit = "") {
  std::string s = R"({"timestamp":")" + at +
                  R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
                  usage_obj(tin, 0, tout);
  // Without a last usage the key is left out altogether, which is the cumulative-only form. That
  // differs from a pair of zeros, which states that the last request used nothing.
  if (last) {
    s += R"(,"last_token_usage":)" + usage_obj(last->first, 0, last->second);
  }
  s += "}";
  // The rate limits sit beside info, not in it. A limit id therefore makes the line differ from an
  // earlier one while its token counts stay the same.
  if (!limit.empty()) {
    s += R"(,"rate_limits":{"limit_id":")" + limit + R"(","primary":{"used_percent":1.0}})";
  }
  return s + "}}\n";
}

// The time part is the same for all these files, so only the UUID tells them apart. Most tests
// give the same UUID to the session_meta, since the parser reports an error when the two differ.
std::string rollout_name(const std::string& uuid) {
  return "rollout-2026-03-10T10-00-00-" + uuid + ".jsonl";
}

// The buffer starts at the largest size the input can need, then shrinks to the size that
// ZSTD_compress returns.
std::string zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

// The fields stand in the order of the columns selected by rows(), which fills them by position.
// The first token time is optional because its column can be null.
struct Row {
  std::string request_id;
  std::string model;
  std::int64_t input = 0, output = 0, cache_read = 0, latency = 0;
  std::optional<std::int64_t> first_token;
};

class CodexImportTest : public testing::ImporterFixture {
 protected:
  void SetUp() override {
    ImporterFixture::SetUp();
    home_ = tmp_.path() / ".codex";
    day_ = home_ / "sessions" / "2026" / "03" / "10";
    fs::create_directories(day_);
    // The cache is one instance for the whole process. Deferred files and other state left by an
    // earlier test would otherwise reach this one.
    CodexSyncCache::instance().clear();
  }

  SessionSyncResult run(const FilePipelineOptions& options = {}) {
    // The cursors are loaded anew on each call, so a second run in a test sees what the first one
    // stored, as a later pass of the program would.
    auto snapshot = load_sync_cursors(*db_);
    EXPECT_TRUE(snapshot.has_value());
    return import_codex_rollouts(*db_, *snapshot, home_, options);
  }
  // Many workers, a short look-ahead and small batches: files finish out of order and the
  // writer takes them a few at a time.
  static FilePipelineOptions busy_pipeline() {
    return {.workers = 6, .window = 3, .batch_weight = 2, .linger = std::chrono::milliseconds(1)};
  }
  // One file at a time, one transaction each.
  static FilePipelineOptions one_by_one() {
    return {.workers = 1, .window = 1, .batch_weight = 1, .linger = std::chrono::milliseconds(0)};
  }

  std::vector<Row> rows() {
    auto guard = *db_->lock_conn();
    // The order is that of text, not of numbers: ":10" would come before ":2", and ":usage:" comes
    // after the numbered ids. Tests that pick rows by index rely on this and stay with few
    // requests per thread.
    return *guard->query_map(
        "SELECT request_id, model, input_tokens, output_tokens, cache_read_tokens, latency_ms, "
        "first_token_ms FROM proxy_request_logs WHERE data_source = 'codex_session' ORDER BY "
        "request_id",
        {}, [](const database::Row& r) -> Result<Row> {
          return Row{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_i64(2)), TRY(r.get_i64(3)),
                     TRY(r.get_i64(4)), TRY(r.get_i64(5)), TRY(r.get_opt_i64(6))};
        });
  }

  fs::path home_, day_;
};

// Two requests of 100/10 and 150/20 tokens, whose totals 100/10 and 250/30 agree with their last
// usage. Inputs at 1 s and 10 s are each answered 3 s later, so both have a latency of 3000 ms.
std::string simple_thread(const std::string& id) {
  std::string t = meta(id, ts(0)) + turn(ts(1)) + user(ts(1));
  t += assistant(ts(3)) + token_count(ts(4), 100, 10, std::pair{100, 10});
  t += user(ts(10)) + assistant(ts(12)) + token_count(ts(13), 250, 30, std::pair{150, 20});
  return t;
}

TEST_F(CodexImportTest, OneRowPerRequestWithTimingAndNothingTheSecondTime) {
  write(day_ / rollout_name(kThread), simple_thread(kThread));
  auto first = run();
  EXPECT_EQ(first.imported, 2u);
  EXPECT_EQ(first.files_scanned, 1u);
  EXPECT_TRUE(first.errors.empty());
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].request_id, std::string("codex_session:thread-v1:") + kThread + ":1");
  EXPECT_EQ(r[0].model, "gpt-5-codex");
  EXPECT_EQ(r[0].input, 100);
  EXPECT_EQ(r[0].latency, 3000);  // from the last input to the token_count
  EXPECT_EQ(r[1].input, 150);
  EXPECT_EQ(r[1].output, 20);

  // Unchanged: nothing read, nothing written; even a file made unreadable is not opened.
  fs::permissions(day_ / rollout_name(kThread), fs::perms::none);
  auto second = run();
  // The permissions are given back before the checks, so a failing check does not leave an
  // unreadable file behind.
  fs::permissions(day_ / rollout_name(kThread), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(second.imported, 0u);
  EXPECT_TRUE(second.errors.empty());
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(CodexImportTest, RepeatsCumulativeTotalsAndUsageRecords) {
  std::string t = meta(kThread, ts(0)) + turn(ts(1)) + user(ts(1));
  // Cumulative only: the first gives the totals, the next the difference to the maximum.
  t += token_count(ts(2), 1000, 10, std::nullopt);
  t += token_count(ts(3), 1500, 15, std::nullopt);
  // The same pair again (rate limits changed only): a repeat, no usage.
  t += token_count(ts(4), 1500, 15, std::nullopt, "codex");
  // A usage record confirmed by a token_count of zero last usage becomes a row of its own.
  t += R"({"timestamp":")" + ts(5) +
       R"(","type":"token_usage_record","payload":{"response_id":"resp_9","thread_id":")" +
       kThread + R"(","usage":{"input_tokens":40,"output_tokens":4}}})" + "\n";
  t += token_count(ts(6), 1500, 15, std::pair{0, 0}, "other");
  write(day_ / rollout_name(kThread), t);
  auto result = run();
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].request_id, std::string("codex_session:thread-v1:") + kThread + ":1");
  EXPECT_EQ(r[0].input, 1000);
  // The totals went from 1000/10 to 1500/15, so the second request used 500 input and 5 output
  // tokens.
  EXPECT_EQ(r[1].input, 500);
  EXPECT_EQ(r[1].output, 5);
  // A row that comes from a usage record is named by its response id instead of a number in the
  // thread. The token_count that confirmed it adds no row of its own: three rows in all.
  EXPECT_EQ(r[2].request_id, std::string("codex_session:thread-v1:") + kThread + ":usage:resp_9");
  EXPECT_EQ(r[2].input, 40);
  EXPECT_EQ(result.imported, 3u);
}

TEST_F(CodexImportTest, CachedInputIsBoundedByInput) {
  std::string t = meta(kThread, ts(0)) + turn(ts(1));
  // Written by hand because token_count() gives zero cached tokens. The line also has no totals at
  // all, so the last usage alone must be enough for a row.
  t += R"({"timestamp":")" + ts(2) +
       R"(","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1000,"cached_input_tokens":1500,"output_tokens":10}}}})" +
       "\n";
  write(day_ / rollout_name(kThread), t);
  run();
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].input, 1000);
  EXPECT_EQ(r[0].cache_read, 1000);
}

TEST_F(CodexImportTest, CompressedTwinIsSkippedAndMovedFileKeepsItsProgress) {
  const std::string text = simple_thread(kThread);
  write(day_ / rollout_name(kThread), text);
  write(day_ / (rollout_name(kThread) + ".zst"), zstd(text));
  // Two requests, not four: the plain file and its .zst twin hold the same thread and count once.
  EXPECT_EQ(run().imported, 2u);
  // Codex archives (and compresses) the thread: the new path is read once, nothing doubles.
  fs::remove(day_ / rollout_name(kThread));
  fs::create_directories(home_ / "archived_sessions");
  fs::rename(day_ / (rollout_name(kThread) + ".zst"),
             home_ / "archived_sessions" / (rollout_name(kThread) + ".zst"));
  // The archived copy has a path without a cursor of its own. Its requests must still be
  // recognised as those of the same thread, or the two rows would become four.
  auto moved = run();
  EXPECT_EQ(moved.imported, 0u);
  EXPECT_TRUE(moved.errors.empty());
  EXPECT_EQ(rows().size(), 2u);
  // Appending to the archived copy adds only the new request.
  write(home_ / "archived_sessions" / (rollout_name(kThread) + ".zst"),
        zstd(text + user(ts(20)) + token_count(ts(22), 300, 40, std::pair{50, 10})));
  EXPECT_EQ(run().imported, 1u);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(CodexImportTest, ForkedChildLeavesOutWhatItCopiedAndWaitsForAParentStillBeingWritten) {
  // The parent has written up to 00:20 only; the child forked at 00:30.
  std::string parent = meta(kParent, ts(0)) + turn(ts(1)) + user(ts(1));
  parent += token_count(ts(4), 100, 10, std::pair{100, 10});
  parent += token_count(ts(8), 250, 30, std::pair{150, 20});
  parent += token_count(ts(20), 400, 40, std::pair{150, 10});
  write(day_ / rollout_name(kParent), parent);
  std::string child =
      meta(kChild, ts(30), std::string(R"(,"forked_from_id":")") + kParent + "\"") + turn(ts(30));
  // A fork copies the parent's requests with their old times and totals, after its own
  // session_meta. They look like requests of the child, and only a comparison with the parent
  // shows that they are not.
  child += token_count(ts(4), 100, 10, std::pair{100, 10});
  child += token_count(ts(8), 250, 30, std::pair{150, 20});
  child += token_count(ts(20), 400, 40, std::pair{150, 10});
  child += user(ts(31)) + token_count(ts(35), 900, 50, std::pair{500, 10});
  write(day_ / rollout_name(kChild), child);

  auto first = run();
  // The parent's last line is at 20 s and the fork at 30 s. Lines from before the fork could still
  // be on their way to the parent's file, so what the child copied cannot be settled yet.
  EXPECT_EQ(first.deferred_files, 1u);
  EXPECT_EQ(rows().size(), 3u);  // the parent's own requests
  // Still waiting while nothing changed.
  EXPECT_EQ(run().deferred_files, 1u);

  // The parent goes on past the fork: the child's three copied requests are left out.
  write(day_ / rollout_name(kParent),
        parent + user(ts(40)) + token_count(ts(45), 600, 50, std::pair{200, 10}));
  auto second = run();
  EXPECT_EQ(second.deferred_files, 0u);
  EXPECT_EQ(second.imported, 2u);  // the parent's new one and the child's own
  // The copied requests of 100, 150 and 150 input tokens are counted as skipped, not dropped
  // silently.
  EXPECT_EQ(second.skipped, 3u);
  auto r = rows();
  // Four rows of the parent and one of the child, whose own request took 500 input tokens.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE session_id = '" +
                  std::string(kChild) + "'"),
            1);
}

// Puts the ordinal first by replacing the opening brace, so the line must begin with one. This
// makes the line longer, and byte offsets have to be measured afterwards.
std::string with_ordinal(const std::string& line, int ordinal) {
  return "{\"ordinal\":" + std::to_string(ordinal) + "," + line.substr(1);
}

TEST_F(CodexImportTest, HistoryBaseProvesAChildCopiedNothingBeyondItsBase) {
  // The parent's first three lines (ordinals 0 to 2) end at byte B with totals 100/10.
  std::string parent = with_ordinal(meta(kParent, ts(0)), 0) + with_ordinal(turn(ts(1)), 1) +
                       with_ordinal(token_count(ts(4), 100, 10, std::pair{100, 10}), 2);
  // The size includes the newline of the third line, so this offset is exactly where a fourth line
  // would begin.
  const std::size_t base = parent.size();
  write(day_ / rollout_name(kParent), parent);
  auto child_meta = [&](std::size_t end_byte, int end_ordinal) {
    return meta(kChild, ts(30),
                std::string(R"(,"forked_from_id":")") + kParent +
                    R"(","history_base":{"thread_id":")" + kParent + R"(","end_byte_offset":)" +
                    std::to_string(end_byte) + R"(,"end_ordinal_exclusive":)" +
                    std::to_string(end_ordinal) + "}");
  };
  // The child's first request continues from exactly the parent's totals at the base.
  const std::string child_body = turn(ts(31)) + user(ts(31)) +
                                 token_count(ts(35), 150, 15, std::pair{50, 5}) +
                                 token_count(ts(40), 200, 20, std::pair{50, 5});
  // The first request has totals 150/15 and a last usage of 50/5, so it started from 100/10, the
  // parent's totals at the base. Both requests are thus the child's own, and it need not wait
  // although the parent's last line is older than the fork.
  write(day_ / rollout_name(kChild), child_meta(base, 3) + child_body);
  auto proved = run();
  EXPECT_EQ(proved.deferred_files, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE session_id = '" +
                  std::string(kChild) + "'"),
            2);

  // A base that does not end where the parent's ordinals say proves nothing: the parent, not
  // written past the fork, makes the child wait.
  fs::remove_all(home_);
  fs::create_directories(day_);
  // The new files have the same paths as the old ones, so the state kept for those paths has to go
  // as well.
  CodexSyncCache::instance().clear();
  write(day_ / rollout_name(kParent), parent);
  // The offset still ends after ordinal 2, but an exclusive end of 4 claims that ordinal 3 is
  // included. The two statements contradict each other, so the base is not accepted.
  write(day_ / rollout_name(kChild), child_meta(base, 4) + child_body);
  EXPECT_EQ(run().deferred_files, 1u);
}

// The thread id in a record names the thread that made the request, which need not be the thread
// whose file holds the line. That is how a copied record can be told from a new one.
std::string record(const std::string& at, const std::string& response, const std::string& thread,
                   int in, int out) {
  return R"({"timestamp":")" + at + R"(","type":"token_usage_record","payload":{"response_id":")" +
         response + R"(","thread_id":")" + thread + R"(","usage":{"input_tokens":)" +
         std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + "}}}\n";
}

TEST_F(CodexImportTest, UsageRecordsProveWhichRequestsAChildCopiedFromAFinishedParent) {
  // The parent ended before the child started; its one response is r1.
  const std::string parent_body =
      record(ts(3), "r1", kParent, 100, 10) + token_count(ts(4), 100, 10, std::pair{100, 10});
  write(day_ / rollout_name(kParent), meta(kParent, ts(0)) + turn(ts(1)) + parent_body);
  // The child copies r1 and answers r2 itself.
  std::string child =
      meta(kChild, ts(30), std::string(R"(,"forked_from_id":")") + kParent + "\"") + turn(ts(30));
  // Copied unchanged, so the record of r1 still names the parent's thread, while r2 below names
  // the child's.
  child += parent_body;
  child += user(ts(31)) + record(ts(34), "r2", kChild, 300, 30) +
           token_count(ts(35), 400, 40, std::pair{300, 30});
  write(day_ / rollout_name(kChild), child);
  auto r = run();
  // The parent's file stops at 4 s, long before the fork at 30 s, which would make a child without
  // records wait. Here the response ids and thread ids settle which request was copied.
  EXPECT_EQ(r.deferred_files, 0u);
  EXPECT_EQ(r.skipped, 1u);  // r1, inherited
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs WHERE session_id = '" +
                  std::string(kChild) + "'"),
            1);
}

TEST_F(CodexImportTest, ChildOfAMissingParentStaysDeferredUntilTheParentAppears) {
  std::string child =
      meta(kChild, ts(30), std::string(R"(,"forked_from_id":")") + kParent + "\"") + turn(ts(30));
  child += user(ts(31)) + token_count(ts(35), 500, 10, std::pair{500, 10});
  // A missing parent is no error, and the child's tokens are not counted on a guess. The second
  // run shows that the wait is not given up after one attempt.
  write(day_ / rollout_name(kChild), child);
  EXPECT_EQ(run().deferred_files, 1u);
  EXPECT_EQ(run().deferred_files, 1u);
  // The parent's only request is at 41 s, after the child began at 30 s, so the child cannot have
  // copied it. Both files can then be imported in one run, with one row each.
  std::string parent = meta(kParent, ts(0)) + turn(ts(1)) + user(ts(40)) +
                       token_count(ts(41), 100, 10, std::pair{100, 10});
  write(day_ / rollout_name(kParent), parent);
  auto done = run();
  EXPECT_EQ(done.deferred_files, 0u);
  EXPECT_EQ(done.imported, 2u);
}

TEST_F(CodexImportTest, ContinuationPageMeasuresItsFirstRequestFromThePredecessor) {
  // The first page has cumulative totals only, so its single request counts in full with 10000
  // input tokens.
  write(day_ / rollout_name(kThread),
        meta(kThread, ts(0)) + turn(ts(1)) + token_count(ts(2), 10000, 100, std::nullopt));
  const std::string page_uuid = "44444444-4444-4444-8444-444444444444";
  // The name carries the thread's UUID, an underscore and then the page's own UUID. The
  // session_meta holds the thread's, which on such a page is not a mismatch with the last UUID in
  // the name.
  const std::string page =
      "rollout-2026-03-10T11-00-00-" + std::string(kThread) + "_" + page_uuid + ".jsonl";
  // These totals go on from the page before: 10500 - 10000 = 500. Taken alone, the page would
  // count the first 10000 tokens a second time.
  write(day_ / page, meta(kThread, ts(50), R"(,"history_mode":"paginated")") + turn(ts(50)) +
                         token_count(ts(51), 10500, 120, std::nullopt));
  auto result = run();
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.deferred_files, 0u);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // Both pages belong to one thread; the page's first request is the difference.
  std::vector<std::int64_t> inputs{r[0].input, r[1].input};
  // Sorted because the test is about the amounts, not about how the request ids of the two pages
  // compare as text.
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::int64_t>{500, 10000}));
}

TEST_F(CodexImportTest, FilesThatCannotBeAttributedAreDeferred) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  // The first reason says that the file name lacks a valid UUID at its end, the second that the
  // file has billable tokens but no session_meta yet. The texts are compared exactly, so a change
  // of wording has to be made here too.
  const Case cases[] = {
      {"rollout-no-uuid.jsonl", meta(kThread, ts(0)) + token_count(ts(1), 5, 1, std::pair{5, 1}),
       "文件名缺少有效的尾部 UUID"},
      {rollout_name(kThread), turn(ts(0)) + token_count(ts(1), 5, 1, std::pair{5, 1}),
       "含计费 token 但尚无 session_meta"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(day_);
    write(day_ / c.name, c.text);
    EXPECT_EQ(run().deferred_files, 1u) << c.name;
    // Deferred files are looked up by their full path. The two cases use different names, so an
    // entry of the first cannot answer for the second.
    auto entry = CodexSyncCache::instance().deferred((day_ / c.name).string());
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(defer_reason_text(entry->reason), c.reason);
  }
}

TEST_F(CodexImportTest, ManyRowsGoInBatchesAndTheCursorInTheLast) {
  std::string t = meta(kThread, ts(0)) + turn(ts(1));
  // The totals grow by 10 and 1 with each line, so no pair comes twice and no line is taken for a
  // repeat, although the lines share one timestamp.
  for (int i = 0; i < 2500; ++i) {
    t += token_count(ts(2), 10 * (i + 1), i + 1, std::pair{10, 1 + i % 7});
  }
  write(day_ / rollout_name(kThread), t);
  // A cursor write that fails rolls back only the last batch: 2 x 1000 rows were committed.
  exec_batch(
      "CREATE TRIGGER no_cursor BEFORE INSERT ON session_log_sync BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  // The rows go in as 1000, 1000 and 500, and the cursor shares the last transaction. When its
  // insert is refused, those 500 rows go with it, so a cursor never stands for rows that were not
  // stored.
  auto failed = run();
  EXPECT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(rows().size(), 2000u);
  exec_batch("DROP TRIGGER no_cursor");
  // With no cursor stored, the file is read from its beginning again. Only the 500 rows that were
  // rolled back are new.
  auto again = run();
  EXPECT_EQ(again.imported, 500u);
  EXPECT_EQ(again.skipped, 2000u);  // found by their request ids
  EXPECT_EQ(rows().size(), 2500u);
}

TEST_F(CodexImportTest, RebuildRemovesOnlyCodexRowsAndCursorsThenImportsAgain) {
  write(day_ / rollout_name(kThread), simple_thread(kThread));
  run();
  // A cursor that belongs to another tool's file, to show that neither the rebuild nor the reset
  // deletes more than its own.
  exec_batch(
      "INSERT INTO session_log_sync (file_path, last_modified, last_line_offset, last_synced_at) "
      "VALUES ('/h/.claude/projects/p/s.jsonl', 1, 5, 0)");
  auto rebuilt = rebuild_codex_session_usage(*db_, home_);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
  EXPECT_EQ(rebuilt->imported, 2u);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_log_sync WHERE file_path LIKE '%.claude%'"), 1);

  // The reset is the deleting half of a rebuild: nothing is imported afterwards, so the one cursor
  // left is the other tool's.
  auto reset = reset_codex_session_usage(*db_, home_);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(rows().size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_log_sync"), 1);
}

TEST_F(CodexImportTest, RebuildNotifiesEvenWhenTheReimportFails) {
  int notified = 0;
  database::DatabaseHooks hooks;
  // The hook holds a reference to the counter, which is therefore declared before the database and
  // outlives it.
  hooks.on_usage_log_recorded = [&] { ++notified; };
  // Hooks are handed over when a database is opened, so this test opens one of its own instead of
  // using the fixture's.
  auto db = database::Database::open_in_memory(std::move(hooks));
  ASSERT_TRUE(db.has_value());
  // A cursor of another tool that cannot be read survives the reset and fails the re-import.
  ASSERT_TRUE(db->lock_conn().value()->execute(
      "INSERT INTO session_log_sync (file_path, last_modified, last_line_offset, last_synced_at) "
      "VALUES ('/h/.claude/projects/p/s.jsonl', 'not a time', 5, 0)"));
  auto rebuilt = rebuild_codex_session_usage(*db, home_);
  ASSERT_FALSE(rebuilt.has_value());
  // The reset had already removed rows when the import failed, so listeners must hear of it even
  // though the caller gets an error.
  EXPECT_EQ(notified, 1);
  // A rebuild that imports nothing notifies as well.
  ASSERT_TRUE(db->lock_conn().value()->execute("DELETE FROM session_log_sync"));
  ASSERT_TRUE(rebuild_codex_session_usage(*db, home_).has_value());
  EXPECT_EQ(notified, 2);
}

TEST(CodexRolloutNames, DerivedNames) {
  struct Case {
    // The logical name is the file name without its folders and without .zst, so a compressed twin
    // has the same one as its plain file. It keeps the case of the letters, while the UUIDs come
    // out in lower case.
    std::string path;
    std::string logical;
    // A thread is found only where an underscore joins two UUIDs. With a hyphen between them the
    // last UUID still counts, but the one before it is just part of the name.
    std::optional<std::string> uuid, thread;
  };
  const std::string u = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const Case cases[] = {
      {"/s/rollout-2026-01-01T00-00-00-" + u + ".jsonl.zst", "rollout-2026-01-01T00-00-00-" + u + ".jsonl", u,
       std::nullopt},
      {"/s/rollout-x-0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.jsonl", "rollout-x-0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.jsonl", u,
       std::nullopt},
      {"/s/rollout-x-" + std::string(kThread) + "_" + u + ".jsonl",
       "rollout-x-" + std::string(kThread) + "_" + u + ".jsonl", u, std::string(kThread)},
      {"/s/rollout-x-" + std::string(kThread) + "-" + u + ".jsonl",
       "rollout-x-" + std::string(kThread) + "-" + u + ".jsonl", u, std::nullopt},
      {"C:\\s\\notes.jsonl", "notes.jsonl", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rollout_logical_name(c.path), c.logical) << c.path;
    EXPECT_EQ(rollout_uuid(c.path), c.uuid) << c.path;
    EXPECT_EQ(rollout_thread_uuid(c.path), c.thread) << c.path;
  }
  EXPECT_TRUE(is_codex_rollout_name("rollout-" + u + ".jsonl"));
  EXPECT_FALSE(is_codex_rollout_name("notes.jsonl"));
}

// Everything up to the last slash goes, letters become lower case, and a full date at the end is
// cut in either form, 2025-08-07 or 20250416. A year alone is not a full date, so "gpt-4o-2024"
// stays whole.
TEST(CodexRolloutParse, NormalizeModel) {
  const std::pair<const char*, const char*> cases[] = {
      {"OpenAI/GPT-5-2025-08-07", "gpt-5"},
      {"gpt-5-codex", "gpt-5-codex"},
      {"o3-20250416", "o3"},
      {"a/b/Model-X", "model-x"},
      {"gpt-4o-2024", "gpt-4o-2024"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_codex_model(in), out) << in;
  }
}

class CodexParseTest : public CodexImportTest {
 protected:
  // Parses one file directly, without a database or a pass over the folders. If parsing fails, the
  // check is recorded and an empty scan is returned, so the caller's own checks can still run.
  CodexRolloutScan scan(const std::string& name, const std::string& text) {
    write(day_ / name, text);
    auto s = parse_codex_rollout(day_ / name, rollout_uuid(name), {});
    EXPECT_TRUE(s.has_value());
    return s ? *s : CodexRolloutScan{};
  }
};

TEST_F(CodexParseTest, ParentLinkErrors) {
  const std::string other = "55555555-5555-4555-8555-555555555555";
  struct Case {
    std::string extra;
    std::string error;
  };
  // The errors say, in order, that the two fields naming a parent disagree, that the parent is the
  // thread itself, and that the parent given is not a valid UUID.
  const Case cases[] = {
      {std::string(R"(,"forked_from_id":")") + kParent +
           R"(","source":{"subagent":{"thread_spawn":{"parent_thread_id":")" + other + "\"}}}",
       "forked_from_id (" + std::string(kParent) + ") 与 thread_spawn.parent_thread_id (" + other +
           ") 不一致"},
      {std::string(R"(,"forked_from_id":")") + kThread + "\"", "parent_thread_id 与 root_thread_id 相同"},
      {R"(,"forked_from_id":"not-a-uuid")", "显式 parent_thread_id 不是有效 UUID: not-a-uuid"},
  };
  for (const Case& c : cases) {
    auto s = scan(rollout_name(kThread), meta(kThread, ts(0), c.extra));
    const auto* err = std::get_if<ParentLinkError>(&s.parent);
    ASSERT_NE(err, nullptr) << c.extra;
    EXPECT_EQ(err->text, c.error);
  }
  auto same = scan(rollout_name(kChild),
                   meta(kChild, ts(0),
                        std::string(R"(,"forked_from_id":")") + kParent +
                            R"(","source":{"subagent":{"thread_spawn":{"parent_thread_id":")" +
                            kParent + "\"}}}"));
  // Both fields may be present as long as they name the same parent.
  EXPECT_EQ(same.parent, ParentLink(ParentThread{kParent}));
  // The file name says kChild and the session_meta says kThread. This is reported through the
  // parent link too, even though no parent is named.
  auto mismatch = scan(rollout_name(kChild), meta(kThread, ts(0)));
  ASSERT_TRUE(std::holds_alternative<ParentLinkError>(mismatch.parent));
}

TEST_F(CodexParseTest, UnfinishedLastLineIsNotCountedAndAnAssistantEchoStartsNoResponse) {
  std::string t = meta(kThread, ts(0)) + turn(ts(1)) + user(ts(1));
  t += token_count(ts(4), 100, 10, std::pair{100, 10});
  t += assistant(ts(4, 80));  // 80 ms after: still the previous response
  t += user(ts(10));
  t += token_count(ts(10, 50), 200, 20, std::pair{100, 10});  // 50 ms latency: no timing
  t += R"({"timestamp":")" + ts(12) + R"(","type":"event_msg","payload":{"type":"tok)";
  auto s = scan(rollout_name(kThread), t);
  // Seven lines end in a newline. The eighth is cut off in the middle, as when the writer is not
  // done, and must stay uncounted so that it can be read once it is whole.
  EXPECT_EQ(s.lines_read, 7u);
  ASSERT_EQ(s.events.size(), 2u);
  ASSERT_TRUE(s.events[0].timing.has_value());
  EXPECT_EQ(s.events[0].timing->latency_ms, 3000);
  EXPECT_FALSE(s.events[1].timing.has_value());
}

TEST_F(CodexParseTest, ItemStartGivesTheFirstTokenTime) {
  std::string t = meta(kThread, ts(0)) + turn(ts(1)) + user(ts(1));
  // The item is reported complete at 5 s but carries the time it started, 2.5 s. The first token
  // time must come from that start, not from the time of the line, which would give 4000 ms.
  t += R"({"timestamp":")" + ts(5) +
       R"(","type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","id":"a"},"started_at_ms":)" +
       std::to_string(1773136802500) + "}}\n";
  t += assistant(ts(5)) + token_count(ts(6), 100, 10, std::pair{100, 10});
  auto s = scan(rollout_name(kThread), t);
  ASSERT_EQ(s.events.size(), 1u);
  ASSERT_TRUE(s.events[0].timing.has_value());
  EXPECT_EQ(s.events[0].timing->latency_ms, 5000);
  // 2026-03-10T10:00:02.500Z is 1.5 s after the input at 10:00:01.
  EXPECT_TRUE(s.events[0].timing->first_token_valid);
  EXPECT_EQ(s.events[0].timing->first_token_ms, 1500);
}

std::string thread_settings(const std::string& at, const std::string& model) {
  return R"({"timestamp":")" + at +
         R"(","type":"event_msg","payload":{"type":"thread_settings_applied","thread_settings":{"model":")" +
         model + "\"}}}\n";
}

// The number appears in hex at both ends, so uuid_n(10) begins with 0000000a and ends with
// 00000000000a. The zero padding keeps the ids in numeric order when sorted as text.
std::string uuid_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

// Many files read at once: each file's model changes (a turn context, then thread settings)
// reach exactly the requests after them, in every file, as when the files go one by one.
TEST_F(CodexImportTest, ModelChangesMidFileHoldForTheLaterRequestsOfThatFileOnly) {
  for (int f = 0; f < 24; ++f) {
    const std::string id = uuid_n(f + 1);
    std::string t = meta(id, ts(0)) + turn(ts(1), "gpt-5-codex");
    t += token_count(ts(2), 10, 1, std::pair{10, 1});
    // The model name carries the file's number, so a model that leaked from one file into another
    // read at the same time would show up in the comparison below.
    t += turn(ts(3), "gpt-5.1-codex-" + std::to_string(f));
    t += token_count(ts(4), 30, 3, std::pair{20, 2});
    t += thread_settings(ts(5), "o3-" + std::to_string(f));
    t += token_count(ts(6), 60, 6, std::pair{30, 3});
    write(day_ / rollout_name(id), t);
  }
  const auto r = run(busy_pipeline());
  EXPECT_EQ(r.imported, 72u);
  EXPECT_TRUE(r.errors.empty());
  const auto got = rows();
  ASSERT_EQ(got.size(), 72u);
  for (int f = 0; f < 24; ++f) {
    // The closing colon ends the prefix at the whole UUID. Within it the rows come as :1, :2 and
    // :3, which is the order of the requests in the file.
    const std::string prefix = "codex_session:thread-v1:" + uuid_n(f + 1) + ":";
    std::vector<std::string> models;
    for (const Row& row : got) {
      if (row.request_id.starts_with(prefix)) {
        models.push_back(row.model);
      }
    }
    EXPECT_EQ(models, (std::vector<std::string>{"gpt-5-codex", "gpt-5.1-codex-" + std::to_string(f),
                                                "o3-" + std::to_string(f)}))
        << f;
  }
}

// A rollout that grows while the import reads it: whatever the run saw is written once, the
// cursor ends where that read ended, and the next run adds exactly the rest.
TEST_F(CodexImportTest, AFileAppendedWhileImportedLosesAndRepeatsNoRequest) {
  for (int f = 0; f < 8; ++f) {
    std::string t = meta(uuid_n(f + 1), ts(0)) + turn(ts(1));
    for (int i = 0; i < 200; ++i) {
      t += token_count(ts(2), 10 * (i + 1), i + 1, std::pair{10, 1 + i % 5});
    }
    write(day_ / rollout_name(uuid_n(f + 1)), t);
  }
  const fs::path growing = day_ / rollout_name(uuid_n(1));
  std::atomic<bool> done{false};
  // A plain int is enough: only the appending thread touches it while running, and the test reads
  // it after the join.
  int appended = 0;
  std::thread appender([&] {
    // Whole lines, each with one write call, as the CLI appends them.
    while (!done.load() || appended < 50) {
      // The loop goes on until the first run is over and at least 50 lines are written, so the
      // file grows even if the import is quick. Totals from 5000/900 upwards lie above the
      // 2000/200 reached before, so no line looks like a repeat.
      const std::string l = token_count(ts(3), 5000 + appended, 900 + appended,
                                        std::pair{7, 100 + appended});
      std::ofstream(growing, std::ios::app | std::ios::binary) << l << std::flush;
      ++appended;
    }
  });
  const auto first = run(busy_pipeline());
  // The flag has to be set before the join, or the loop would never end. The second run comes
  // after both, when the file no longer grows.
  done = true;
  appender.join();
  touch(growing);
  const auto second = run(busy_pipeline());
  EXPECT_TRUE(first.errors.empty());
  EXPECT_TRUE(second.errors.empty());
  const std::size_t all = 8 * 200 + static_cast<std::size_t>(appended);
  // How many appended lines the first run saw depends on timing, so only the sum of both runs is
  // fixed: 1600 requests written beforehand plus the appended ones.
  EXPECT_EQ(first.imported + second.imported, all);
  const auto got = rows();
  EXPECT_EQ(got.size(), all);
  std::set<std::string> ids;
  for (const Row& row : got) {
    ids.insert(row.request_id);
  }
  // As many different ids as rows: the second run went on numbering where the first had stopped.
  EXPECT_EQ(ids.size(), all);
  EXPECT_EQ(run(busy_pipeline()).imported, 0u);
}

// Equal requests in threads imported at once: the suspected-duplicate count is the one of a
// pass in list order (the second and third of a chain A~B~C, not A~C, are flagged), the rows
// are all kept, and everything matches a one-by-one import.
TEST_F(CodexImportTest, DuplicatesAcrossFilesImportedAtOnceCountAsInListOrder) {
  const int offsets[] = {0, 400, 800};  // seconds: 0~400 and 400~800 lie within 600 s
  for (int f = 0; f < 3; ++f) {
    const std::string id = uuid_n(f + 1);
    write(day_ / rollout_name(id), meta(id, ts(0)) + turn(ts(0)) +
                                       token_count(ts(offsets[f]), 777, 77, std::pair{777, 77}));
  }
  // And 27 copies of one conversation: their two requests are flagged in all but the first.
  for (int f = 3; f < 30; ++f) {
    // Each copy has its own thread id, so its rows are stored under ids of their own and only the
    // equal content and times make them suspects.
    write(day_ / rollout_name(uuid_n(f + 1)), simple_thread(uuid_n(f + 1)));
  }
  const auto at_once = run(busy_pipeline());
  const auto rows_at_once = rows();
  // Two from the chain, and two requests in each of the 26 later copies: 54.
  EXPECT_EQ(at_once.suspected_duplicates, 2u + 26u * 2u);
  // Rows, cursors and cache all have to go, or the second import would find the files already done
  // and have nothing to compare.
  exec_batch("DELETE FROM proxy_request_logs; DELETE FROM session_log_sync;");
  CodexSyncCache::instance().clear();
  const auto sequential = run(one_by_one());
  // Compares the whole result, so the other counts and the errors must not depend on the order in
  // which the workers finish either.
  EXPECT_EQ(at_once, sequential);
  EXPECT_EQ(rows_at_once.size(), rows().size());
  EXPECT_EQ(rows_at_once.size(), 3u + 27u * 2u);
}

// Files written together in one transaction: the one whose cursor cannot be written loses its
// rows and cursor alone, and the statistics' sums kept in bulk equal a rebuild's.
TEST_F(CodexImportTest, AFileThatFailsInABatchLeavesTheOthersAndTheSumsInStep) {
  for (int f = 0; f < 6; ++f) {
    write(day_ / rollout_name(uuid_n(f + 1)), simple_thread(uuid_n(f + 1)));
  }
  // Only the third file's path contains this UUID, so the trigger refuses one cursor and lets the
  // other five through.
  exec_batch(fmt::format(
      "CREATE TRIGGER no_cursor BEFORE INSERT ON session_log_sync WHEN NEW.file_path LIKE '%{}%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      uuid_n(3)));
  // The weight limit lies far above the 12 rows and the writer lingers for 200 ms, so that the six
  // small files can gather in one transaction.
  const FilePipelineOptions together{
      .workers = 2, .window = 16, .batch_weight = 100, .linger = std::chrono::milliseconds(200)};
  const auto failed = run(together);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find(uuid_n(3)), std::string::npos) << failed.errors[0];
  // Five files with two rows each. The third file's rows had to be undone without ending the
  // transaction for the rest.
  EXPECT_EQ(failed.imported, 10u);
  EXPECT_EQ(rows().size(), 10u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_log_sync"), 5);
  // Sums gathered in bulk must not keep the tokens of the file that was undone. Comparing them
  // with a rebuild from the stored rows would show such a leftover.
  expect_derived_tables_of_a_rebuild();
  exec_batch("DROP TRIGGER no_cursor");
  // The failed file left no cursor, so it alone is read again and brings its two rows. The sums
  // are checked once more, since this run adds to existing ones.
  EXPECT_EQ(run(together).imported, 2u);
  EXPECT_EQ(rows().size(), 12u);
  expect_derived_tables_of_a_rebuild();
}

}  // namespace
}  // namespace tallowby::services::usage::session_import::codex
