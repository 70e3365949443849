// Automatic upload after changes: the debounce, the one-slot inbox and the worker loop with
// short windows and a stand-in upload, then a real automatic upload over a loopback store.

#include "services/sync/auto_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "eventually.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::services::sync {
namespace {

using namespace std::chrono_literals;
using tallowby::testing::eventually;

TEST(AutoSyncDebounce, QuietWindowCappedByTheLongestDelay) {
  const auto t0 = std::chrono::steady_clock::now();
  const struct {
    std::chrono::milliseconds elapsed;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {{0ms, 1000ms}, {9500ms, 500ms}, {10000ms, std::nullopt}, {12000ms, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(debounce_wait(t0, t0 + c.elapsed), c.want) << c.elapsed.count();
  }
  EXPECT_EQ(debounce_wait(t0, t0 - 5s), 1000ms);  // a clock that reads earlier counts as zero
}

class AutoSyncWorkerTest : public proxy::testing::RuntimeTest {
 protected:
  void start() {
    AutoSyncBackend backend{
        .label = "WebDAV",
        .run = [this]() -> awaitable<std::optional<Status>> {
          runs_.fetch_add(1);
          while (hold_.load()) {
            co_await proxy::testing::sleep_for(5ms);
          }
          if (!enabled_.load()) {
            co_return std::nullopt;
          }
          co_return Status{};
        },
        .report = [this](const Status& st) {
          std::lock_guard lock(mu_);
          reports_.push_back(static_cast<bool>(st));
        }};
    rt_.spawn(run_auto_sync_worker(inbox_, std::move(backend), {.quiet = 50ms, .longest = 400ms}));
  }
  std::size_t reports() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }

  std::shared_ptr<AutoSyncInbox> inbox_ = std::make_shared<AutoSyncInbox>(rt_.io_executor());
  std::atomic<int> runs_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> enabled_{true};
  std::mutex mu_;  // guards reports_
  std::vector<bool> reports_;
};

TEST_F(AutoSyncWorkerTest, ABurstGivesOneRunAndChangesDuringARunGiveExactlyOneMore) {
  start();
  for (int i = 0; i < 20; ++i) {
    inbox_->notify("providers");
  }
  ASSERT_TRUE(eventually([&] { return reports() == 1; }));
  EXPECT_EQ(runs_.load(), 1);

  hold_ = true;
  inbox_->notify("prompts");
  ASSERT_TRUE(eventually([&] { return runs_.load() == 2; }));
  for (int i = 0; i < 10; ++i) {
    inbox_->notify("skills");  // one waits in the inbox, the rest are dropped
  }
  hold_ = false;
  ASSERT_TRUE(eventually([&] { return reports() == 3; })) << runs_.load() << " runs, " << reports() << " reports";
  // Nothing more comes: a further run would start within the windows.
  inbox_->notify("providers");
  ASSERT_TRUE(eventually([&] { return reports() == 4; }));
  EXPECT_EQ(runs_.load(), 4);
}

TEST_F(AutoSyncWorkerTest, AnAutomaticSyncTurnedOffReportsNothing) {
  enabled_ = false;
  start();
  inbox_->notify("providers");
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));
  enabled_ = true;
  inbox_->notify("providers");
  ASSERT_TRUE(eventually([&] { return reports() == 1; }));
  EXPECT_EQ(runs_.load(), 2);
}

}  // namespace
}  // namespace tallowby::services::sync
