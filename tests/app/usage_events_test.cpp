#include "app/usage_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "eventually.hpp"

namespace tallowby::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tallowby::testing::eventually;

struct EmitLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> events;
  UsageEventNotifier::Emit emitter() {
    return [this](std::string_view name) -> Status {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(name), Clock::now());
      return {};
    };
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

TEST(UsageEvents, NotificationsBeforeInitAreDroppedAndTheFirstInitWins) {
  EmitLog first, second;
  runtime::Runtime rt(2, 1);
  UsageEventNotifier notifier;
  notifier.notify();
  EXPECT_TRUE(notifier.init(rt, first.emitter()));
  EXPECT_FALSE(notifier.init(rt, second.emitter()));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(first.size(), 0u);  // the early notification left nothing scheduled

  notifier.notify();
  ASSERT_TRUE(eventually([&] { return first.size() >= 1; }));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 0u);
  rt.stop();
}

TEST(UsageEvents, BurstIsCoalescedAndALaterWriteGetsItsOwnEvent) {
  EmitLog log;
  runtime::Runtime rt(2, 1);
  UsageEventNotifier notifier;
  notifier.init(rt, log.emitter());

  auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    notifier.notify();
  }
  ASSERT_TRUE(eventually([&] { return log.size() >= 1; }));
  ASSERT_EQ(log.size(), 1u);
  {
    std::lock_guard lk(log.mu);
    EXPECT_EQ(log.events[0].first, "usage-log-recorded");
    EXPECT_GE(log.events[0].second - start, 200ms);
  }

  notifier.notify();
  ASSERT_TRUE(eventually([&] { return log.size() >= 2; }));
  EXPECT_EQ(log.size(), 2u);
  rt.stop();
}

}  // namespace
}  // namespace tallowby::app
