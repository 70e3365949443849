// The import run: the fixed importer table, merging in table order with saturating counters,
// importer failures and abnormal ends, the usage-log-recorded hook and the last-run time.

#include <gtest/gtest.h>

#include <stdexcept>

#include "database/database.hpp"
#include "models/record_impl.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services::usage::session_import {
namespace {

// `files_scanned` is fixed at 1, so after a merge the total tells how many of these results were
// added.
SessionSyncResult counts(std::uint32_t imported, std::uint32_t skipped,
                         std::vector<std::string> errors = {}) {
  SessionSyncResult r;
  r.imported = imported;
  r.skipped = skipped;
  r.files_scanned = 1;
  r.errors = std::move(errors);
  return r;
}

TEST(SessionSyncResultTest, MergeSaturatesAndKeepsErrorOrder) {
  // 4294967290 + 10 passes the 32-bit limit; plain unsigned addition would wrap to 4, while the
  // merge stops at 4294967295. `deferred_files` starts at the limit and must stay there when 1 is
  // added.
  SessionSyncResult total = counts(4294967290u, 1, {"a"});
  total.deferred_files = 4294967295u;
  SessionSyncResult part = counts(10, 2, {"b", "c"});
  part.deferred_files = 1;
  part.suspected_duplicates = 3;
  total.merge(part);
  EXPECT_EQ(total.imported, 4294967295u);
  EXPECT_EQ(total.skipped, 3u);
  EXPECT_EQ(total.files_scanned, 2u);
  EXPECT_EQ(total.suspected_duplicates, 3u);
  EXPECT_EQ(total.deferred_files, 4294967295u);
  EXPECT_EQ(total.errors, (std::vector<std::string>{"a", "b", "c"}));
  // Pins the compact JSON form: camelCase keys in this order, with zero counters and an empty
  // error list written out instead of left out.
  EXPECT_EQ(models::to_compact(SessionSyncResult{}),
            R"({"imported":0,"skipped":0,"filesScanned":0,"suspectedDuplicates":0,)"
            R"("deferredFiles":0,"errors":[]})");
}

TEST(SessionSyncDriverTest, TableOrderAndThreadNames) {
  std::vector<std::string_view> names;
  for (const auto& e : session_usage_importers()) {
    names.push_back(e.display_name);
  }
  // The order matters beyond display, since a run merges results and errors in table order. Adding
  // or moving an importer means changing this list too.
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"Claude", "Codex", "Gemini", "OpenCode", "Grok Build",
                                           "Pi", "Oh My Pi", "MCode", "Antigravity", "Kimi Code",
                                           "ZCode", "Qoder CLI", "GitHub Copilot CLI", "WorkBuddy",
                                           "CodeBuddy", "CodeBuddy IDE", "DeepSeek Harness"}));
  EXPECT_EQ(importer_thread_name("Pi"), "usage-Pi");
  // Linux allows 15 characters in a thread name. The prefix "usage-" takes six, leaving nine for
  // the display name, so this one is cut to "GitHub Co".
  EXPECT_EQ(importer_thread_name("GitHub Copilot CLI"), "usage-GitHub Co");
  EXPECT_EQ(importer_thread_name("CodeBuddy IDE").size(), 15u);
}

// Succeeds and still carries errors of its own, which lets the run test tell an importer's
// messages from those the driver writes for a failed importer.
Result<SessionSyncResult> imports_two(const database::Database&, const CursorSnapshot&) {
  return counts(2, 1, {"first own text", "second own text"});
}
Result<SessionSyncResult> fails(const database::Database&, const CursorSnapshot&) {
  return fail(AppError::database("disk gone"));
}
Result<SessionSyncResult> throws(const database::Database&, const CursorSnapshot&) {
  throw std::runtime_error("boom");
}
Result<SessionSyncResult> nothing(const database::Database&, const CursorSnapshot&) {
  return SessionSyncResult{};
}

class SessionSyncRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::DatabaseHooks hooks;
    // Counts calls of the hook through `this`; the counter is atomic, so a call from another
    // thread is counted correctly as well.
    hooks.on_usage_log_recorded = [this] { ++notified_; };
    db_.emplace(*database::Database::open_in_memory(hooks));
  }
  std::optional<database::Database> db_;
  std::atomic<int> notified_{0};
};

TEST_F(SessionSyncRunTest, FailuresAreReportedInTableOrderAndTheOthersStillCount) {
  // Failing and working importers alternate, so an early stop or errors gathered out of order
  // would show in the result.
  const SessionUsageImporterEntry table[] = {
      {"Claude", &fails}, {"Codex", &imports_two}, {"Gemini", &throws}, {"Pi", &imports_two}};
  // The last-run time is read without a database handle and may already be set by an earlier test,
  // so it is compared with its former value.
  const auto before = last_session_sync_ms();
  const SessionSyncResult r = sync_session_usage_with(*db_, table);
  // Two working importers at 2 imported and 1 skipped each give 4 and 2; the failed ones add only
  // an error.
  EXPECT_EQ(r.imported, 4u);
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.files_scanned, 2u);
  // A returned error keeps its text behind the display name, whereas an exception gets a fixed
  // message and "boom" does not appear. Texts from a successful importer pass through without a
  // prefix.
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{"Claude 同步失败: 数据库错误: disk gone", "first own text",
                                      "second own text", "Gemini 同步失败: 同步线程异常退出",
                                      "first own text", "second own text"}));
  // One notification covers the whole run, however many importers added rows.
  EXPECT_EQ(notified_.load(), 1);
  ASSERT_TRUE(last_session_sync_ms().has_value());
  // Not strictly greater, as two runs can fall within the same millisecond.
  EXPECT_GE(*last_session_sync_ms(), before.value_or(0));
}

TEST_F(SessionSyncRunTest, NothingImportedRaisesNoEventButSetsTheTime) {
  const SessionUsageImporterEntry table[] = {{"Claude", &nothing}, {"Codex", &nothing}};
  const SessionSyncResult r = sync_session_usage_with(*db_, table);
  EXPECT_EQ(r, SessionSyncResult{});
  EXPECT_EQ(notified_.load(), 0);
  EXPECT_TRUE(last_session_sync_ms().has_value());
}

TEST_F(SessionSyncRunTest, UnreadableCursorsImportNothing) {
  {
    // The inner scope ends the guard's hold on the connection before the run needs the database.
    auto guard = *db_->lock_conn();
    ASSERT_TRUE(guard->execute_batch("DROP TABLE session_log_sync"));
  }
  const SessionUsageImporterEntry table[] = {{"Codex", &imports_two}};
  const SessionSyncResult r = sync_session_usage_with(*db_, table);
  EXPECT_EQ(r.imported, 0u);
  // A single error shows that the importer was not merged: `imports_two` would have added two
  // texts of its own. Without readable cursors the run ends before any import counts, and the hook
  // stays silent.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("预取同步游标失败: 数据库错误: 预取同步游标失败: "))
      << r.errors[0];
  EXPECT_EQ(notified_.load(), 0);
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
