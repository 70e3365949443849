/*
 * Checks the per-tool switch lock from both kinds of caller, coroutines and blocking threads. Each
 * test holds a lock on its own thread, starts competitors for the same tool and collects their
 * results through futures with a time limit.
 */
#include "services/provider/switch_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "services/test_app_context.hpp"

namespace tallowby::services {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using models::AppType;

// A coroutine and a blocking worker both wait for a tool's held lock and get it in turn once it
// is released; other tools' locks are independent.
TEST(SwitchLocks, OneLockPerToolForCoroutinesAndBlockingWorkers) {
  tallowby::testing::TestAppContext ctx;
  SwitchGuard held = switch_lock_acquire_blocking(*ctx, AppType::Claude).value();
  // Would block here if the tools shared a lock. The temporary guard is released at the end of the
  // statement.
  EXPECT_TRUE(switch_lock_acquire_blocking(*ctx, AppType::Codex).value().owns_lock());

  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int who) {
    std::lock_guard lock(mu);
    order.push_back(who);
  };
  // The guard lives until the coroutine ends, so the entry is recorded while the lock is held. The
  // lambda is a named variable because its coroutine uses the captures after suspending.
  auto waiter = [&](int who) -> asio::awaitable<void> {
    auto guard = co_await switch_lock_acquire(*ctx, AppType::Claude);
    EXPECT_TRUE(guard.has_value());
    record(who);
  };
  auto first = asio::co_spawn(ctx->runtime.io(), waiter(1), asio::use_future);
  std::this_thread::sleep_for(50ms);  // lets the coroutine queue up first
  auto second = std::async(std::launch::async, [&] {
    SwitchGuard guard = switch_lock_acquire_blocking(*ctx, AppType::Claude).value();
    record(2);
  });
  std::this_thread::sleep_for(50ms);
  {
    // Neither waiter may have passed while the lock is held.
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  held.unlock();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // Only the number is checked, not who came first.
  EXPECT_EQ(order.size(), 2u);
}

// Blocking a runtime thread would stall the coroutines that need it, so the call throws
// std::logic_error. The lock is held meanwhile: a call that waited instead would run into the time
// limit.
TEST(SwitchLocks, BlockingAcquireOnARuntimeThreadIsRefused) {
  tallowby::testing::TestAppContext ctx;
  SwitchGuard held = switch_lock_acquire_blocking(*ctx, AppType::Gemini).value();
  auto on_runtime = asio::co_spawn(
      ctx->runtime.io(),
      [&]() -> asio::awaitable<bool> {
        try {
          (void)switch_lock_acquire_blocking(*ctx, AppType::Gemini);
          co_return false;
        } catch (const std::logic_error&) {
          co_return true;
        }
      },
      asio::use_future);
  ASSERT_EQ(on_runtime.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(on_runtime.get());
}

}  // namespace
}  // namespace tallowby::services
