#include "app/sync_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "commands/fake_invocation.hpp"
#include "eventually.hpp"

namespace tallowby::app {
namespace {

using namespace std::chrono_literals;

// A stand-in worker body that records what reaches its inbox.
struct FakeWorkers {
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> received;

  SyncWorkerBody body() {
    return [this](TableChangeReceiver rx, std::shared_ptr<database::Database>,
                  std::shared_ptr<shell::Application>) -> boost::asio::awaitable<void> {
      ++started;
      for (;;) {
        std::string table = co_await rx.receive();
        std::lock_guard lk(mu);
        received.push_back(std::move(table));
        cv.notify_all();
      }
    };
  }

  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, tallowby::testing::kWaitLimit, [&] { return received.size() >= n; });
  }
};

// A name already waiting in the inbox is not queued again: an import that changes thousands
// of rows while the worker is busy leaves one "proxy_request_logs", in its first place.
TEST(SyncWorkers, ANameStillQueuedIsQueuedOnce) {
  auto [tx, rx] = make_table_change_inbox();
  for (int i = 0; i < 1000; ++i) {
    tx.send("proxy_request_logs");
    tx.send(i % 2 == 0 ? "settings" : "proxy_request_logs");
  }
  std::vector<std::string> got;
  while (auto name = rx.try_receive()) {
    got.push_back(std::move(*name));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"proxy_request_logs", "settings"}));
  tx.send("proxy_request_logs");  // taken by the worker: a new change queues it again
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("proxy_request_logs"));
}

TEST(SyncWorkers, ChangesBeforeTheStartAreNotDeliveredAndOrderIsKept) {
  FakeWorkers fake;
  cmdtest::FakeShell shell;
  SyncWorkerSlot slot(fake.body());

  EXPECT_FALSE(slot.send("providers"));
  ASSERT_TRUE(slot.start(nullptr, shell.app));
  for (const char* t : {"mcp_servers", "prompts", "skills"}) {
    EXPECT_TRUE(slot.send(t));
  }
  ASSERT_TRUE(fake.wait_for(3));
  std::this_thread::sleep_for(20ms);  // also a name sent while the worker waits
  EXPECT_TRUE(slot.send("settings"));
  ASSERT_TRUE(fake.wait_for(4));
  std::lock_guard lk(fake.mu);
  EXPECT_EQ(fake.received,
            (std::vector<std::string>{"mcp_servers", "prompts", "skills", "settings"}));
}

TEST(SyncWorkers, ConcurrentStartsLeaveExactlyOneWorker) {
  FakeWorkers fake;
  cmdtest::FakeShell shell;
  SyncWorkerSlot slot(fake.body());
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { winners += slot.start(nullptr, shell.app) ? 1 : 0; });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_FALSE(slot.start(nullptr, shell.app));
  EXPECT_EQ(winners.load(), 1);
  ASSERT_TRUE(slot.send("providers"));
  ASSERT_TRUE(fake.wait_for(1));
  EXPECT_EQ(fake.started.load(), 1);
}

}  // namespace
}  // namespace tallowby::app
