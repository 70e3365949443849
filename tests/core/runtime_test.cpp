#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/deadline.hpp"
#include "core/lane_spin.hpp"
#include "core/log.hpp"
#include "eventually.hpp"

namespace tallowby::runtime {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(ex, std::move(task), asio::use_future);
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  return fut.get();
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : rt_(2, 2) { Runtime::set_global(&rt_); }
  Runtime rt_;
};

TEST_F(RuntimeTest, BlockingRunsOffTheCallerAndResumesOnItsStrand) {
  auto strand = asio::make_strand(rt_.io());
  auto outcome = run_on(strand, [strand]() -> asio::awaitable<std::string> {
    auto caller = std::this_thread::get_id();
    auto r = co_await blocking([caller] { return std::this_thread::get_id() != caller; });
    if (!r || !*r) {
      co_return "job ran on the calling thread";
    }
    if (!strand.running_in_this_thread()) {
      co_return "resumed outside the caller's strand";
    }
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

TEST(LaneSpinTest, PollsAsLongAsTheWaitsItSawAndLessAfterLongOnes) {
  using detail::LaneSpin;
  using us = std::chrono::microseconds;
  // A wait ended while polling (caught), or after the lane slept (woke).
  struct Step {
    bool caught;
    us wait;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    us budget;
  };
  const Case cases[] = {
      {"a new lane polls the longest", {}, us(200)},
      {"short waits keep it", {{true, us(30)}, {false, us(60)}}, us(200)},
      {"each long wait takes an eighth", {{false, us(900)}, {false, us(5000)}}, us(153)},
      {"a wait the lane polled through can only grow it",
       {{false, us(900)}, {false, us(900)}, {true, us(20)}},
       us(153)},
      {"grown to twice a wait caught while polling", {{false, us(900)}, {true, us(90)}}, us(180)},
      {"grown to twice a short wait slept through", {{false, us(900)}, {false, us(95)}}, us(190)},
      {"never past the longest", {{false, us(900)}, {true, us(150)}}, us(200)},
      {"a wait of the longest is short", {{false, us(900)}, {false, us(200)}}, us(200)},
      {"long waits alone end at the shortest", std::vector<Step>(40, {false, us(3000)}), us(10)},
      {"a short wait after them restores it at once",
       [] {
         std::vector<Step> s(40, {false, us(3000)});
         s.push_back({false, us(70)});
         return s;
       }(),
       us(140)},
  };
  for (const Case& c : cases) {
    LaneSpin spin;
    for (const Step& s : c.steps) {
      if (s.caught) {
        spin.caught(s.wait);
      } else {
        spin.woke(s.wait);
      }
    }
    EXPECT_EQ(std::chrono::duration_cast<us>(spin.budget()), c.budget) << c.what;
  }
}

TEST_F(RuntimeTest, LanesAreTakenInTurnAndEachRunsOnOneThreadOfItsOwn) {
  // 2 I/O threads give one lane: every task handed to it runs on the same thread, which is
  // none of the shared context's, and a blocking hop comes back to it.
  auto lane = rt_.lane_executor();
  EXPECT_EQ(rt_.lane_executor(), lane);
  auto where = [](asio::any_io_executor ex) {
    return run_on(ex, []() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
      auto before = std::this_thread::get_id();
      (void)co_await blocking([] { return 0; });
      co_return std::pair{before, std::this_thread::get_id()};
    }());
  };
  const auto first = where(lane);
  const auto second = where(lane);
  EXPECT_EQ(first.first, first.second);
  EXPECT_EQ(first.first, second.first);
  const auto shared = run_on(rt_.io_executor(), []() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  EXPECT_NE(shared, first.first);

  Runtime four(4, 1);
  auto a = four.lane_executor();
  auto b = four.lane_executor();
  EXPECT_NE(a, b);
  EXPECT_EQ(four.lane_executor(), a);
}

TEST_F(RuntimeTest, BlockingResultsAndFaults) {
  auto ex = rt_.io_executor();

  auto value = run_on(ex, blocking([] { return 42; }));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  std::atomic<bool> ran{false};
  Status done = run_on(ex, blocking([&] { ran = true; }));
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(ran);

  struct Case {
    std::function<int()> fn;
    std::string text;
  };
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("磁盘坏了"); }, "后台线程异常退出: 磁盘坏了"},
      {[]() -> int { throw 7; }, "后台线程异常退出: unknown exception"},
  };
  for (const auto& c : cases) {
    auto r = run_on(ex, blocking(c.fn));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Message);
    EXPECT_EQ(r.error().display(), AppError::message(c.text).display());
  }
}

TEST_F(RuntimeTest, BlockingTryFoldsTheJobsOwnFailure) {
  auto ex = rt_.io_executor();
  auto ok = run_on(ex, blocking_try([]() -> Result<int> { return 5; }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);

  auto failed =
      run_on(ex, blocking_try([]() -> Result<int> { return fail(AppError::database("locked")); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Database);

  auto threw = run_on(ex, blocking_try([]() -> Result<int> { throw std::runtime_error("x"); }));
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().kind, ErrorKind::Message);
}

TEST_F(RuntimeTest, BlockingReleasesTheJobOnThePoolAndPassesMoveOnlyValues) {
  // The job's captures are destroyed on the pool thread that ran it, before the caller
  // resumes; a move-only job and a move-only result pass through.
  struct Witness {
    explicit Witness(std::atomic<std::thread::id>* w) : where(w) {}
    Witness(Witness&& o) noexcept : where(std::exchange(o.where, nullptr)) {}
    ~Witness() {
      if (where != nullptr) {
        where->store(std::this_thread::get_id());
      }
    }
    std::atomic<std::thread::id>* where;
  };
  std::atomic<std::thread::id> ran_on{};
  std::atomic<std::thread::id> released_on{};
  auto outcome = run_on(rt_.io_executor(), [&]() -> asio::awaitable<std::string> {
    auto job = [w = Witness(&released_on), p = std::make_unique<int>(7), &ran_on] {
      ran_on = std::this_thread::get_id();
      return std::make_unique<int>(*p * 6);
    };
    auto r = co_await blocking(std::move(job));
    if (!r || !*r || **r != 42) {
      co_return "wrong result";
    }
    if (released_on.load() == std::thread::id{}) {
      co_return "job still held when the caller resumed";
    }
    if (released_on.load() != ran_on.load()) {
      co_return "job released off the pool thread that ran it";
    }
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

TEST_F(RuntimeTest, SpawnLogsAFaultAndKeepsRunning) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> records;
  log::set_capture([&](log::Level level, std::string_view target, std::string_view msg) {
    if (level == log::Level::Error) {
      std::lock_guard lk(mu);
      records.emplace_back(target, msg);
    }
  });
  rt_.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task exploded");
    co_return;
  }());
  // The runtime still serves work after the fault.
  auto after = run_on(rt_.io_executor(), []() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_EQ(after, 1);
  (void)tallowby::testing::eventually([&] {
    std::lock_guard lk(mu);
    return !records.empty();
  });
  log::set_capture(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "tallowby_lib");
  EXPECT_NE(records[0].second.find("task exploded"), std::string::npos);
}

// A plain handler that throws (not a task, whose fault its completion handler gets) ends nothing:
// the thread that ran it logs it and goes on, on a lane, on the shared context and on main.
TEST_F(RuntimeTest, AHandlerThatThrowsIsLoggedAndItsThreadGoesOn) {
  std::mutex mu;
  std::vector<std::string> records;
  log::set_capture([&](log::Level level, std::string_view, std::string_view msg) {
    if (level == log::Level::Error) {
      std::lock_guard lk(mu);
      records.emplace_back(msg);
    }
  });
  const asio::any_io_executor lane = rt_.lane_executor();
  for (const asio::any_io_executor& ex : {lane, rt_.io_executor()}) {
    // Each of the two shared threads may take one; both must live on.
    for (int i = 0; i < 3; ++i) {
      asio::post(ex, [] { throw std::length_error("handler exploded"); });
    }
    EXPECT_EQ(run_on(ex, []() -> asio::awaitable<int> { co_return 7; }()), 7);
  }
  asio::post(rt_.main_executor(), [] { throw std::length_error("handler exploded"); });
  asio::post(rt_.main_executor(), [this] { rt_.stop_main(); });
  rt_.run_main();
  EXPECT_TRUE(tallowby::testing::eventually([&] {
    std::lock_guard lk(mu);
    return records.size() == 7;
  }));
  log::set_capture(nullptr);
  std::lock_guard lk(mu);
  for (const std::string& r : records) {
    EXPECT_NE(r.find("handler exploded"), std::string::npos) << r;
  }
}

TEST_F(RuntimeTest, MainExecutorRunsPostsOneAtATimeOnTheLoopThread) {
  constexpr int kPosters = 4;
  constexpr int kEach = 200;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> off_main{0};
  std::atomic<int> done{0};
  std::vector<int> order;  // touched on the main executor only

  std::thread loop([&] { rt_.run_main(); });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        rt_.post_main([&, p, i] {
          if (inside.fetch_add(1) != 0) {
            ++overlaps;
          }
          if (!rt_.on_main_thread()) {
            ++off_main;
          }
          order.push_back(p * kEach + i);
          inside.fetch_sub(1);
          if (i == 3) {
            throw std::runtime_error("a faulty handler does not stop the loop");
          }
        });
      }
    });
  }
  for (auto& t : posters) {
    t.join();
  }
  rt_.post_main([&] {
    done = 1;
    rt_.stop_main();
  });
  loop.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(off_main.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(order.size(), static_cast<std::size_t>(kPosters * kEach));
  // Each poster's handlers keep their posting order.
  for (int p = 0; p < kPosters; ++p) {
    int last = -1;
    for (int v : order) {
      if (v / kEach == p) {
        EXPECT_GT(v, last);
        last = v;
      }
    }
  }
  EXPECT_FALSE(rt_.on_main_thread());
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrderWithoutBarging) {
  asio::io_context io;
  AsyncMutex mu;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await mu.lock();
        order.push_back("first");
        for (const char* name : {"a", "b", "c"}) {
          asio::co_spawn(
              io,
              [&, name]() -> asio::awaitable<void> {
                auto g = co_await mu.lock();
                order.push_back(name);
                // Hold across a suspension point.
                asio::steady_timer t(io, 1ms);
                co_await t.async_wait(asio::use_awaitable);
              },
              asio::detached);
        }
        // Let the three queue up behind us.
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_FALSE(mu.try_lock().has_value());
        first.unlock();
        // The lock went to "a", so a newcomer cannot take it.
        EXPECT_TRUE(mu.is_locked());
        EXPECT_FALSE(mu.try_lock().has_value());
        auto last = co_await mu.lock();
        order.push_back("last");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b", "c", "last"}));
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutexTest, ExcludesAcrossThreadsAndSurvivesAThrowingHolder) {
  Runtime rt(4, 1);
  AsyncMutex mu;
  int counter = 0;  // guarded by mu
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  constexpr int kTasks = 64;
  std::vector<std::future<void>> futs;
  for (int i = 0; i < kTasks; ++i) {
    futs.push_back(asio::co_spawn(
        asio::make_strand(rt.io()),
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mu.lock();
          int now = holders.fetch_add(1) + 1;
          int seen = max_holders.load();
          while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
          }
          int before = counter;
          asio::steady_timer t(co_await asio::this_coro::executor, 100us);
          co_await t.async_wait(asio::use_awaitable);
          counter = before + 1;
          holders.fetch_sub(1);
          if (i % 10 == 0) {
            throw std::runtime_error("holder failed");
          }
        },
        asio::use_future));
  }
  int thrown = 0;
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    try {
      f.get();
    } catch (const std::runtime_error&) {
      ++thrown;
    }
  }
  EXPECT_EQ(thrown, 7);
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(max_holders.load(), 1);
  EXPECT_FALSE(mu.is_locked());
}

// Readers share the lock; a waiting writer holds back readers that come after it, and the
// queue is served in arrival order (readers at its head enter together).
TEST(AsyncSharedMutexTest, ReadersShareAndAWaitingWriterKeepsLaterReadersOut) {
  asio::io_context io;
  AsyncSharedMutex mu;
  std::vector<std::string> order;
  auto hold = [&](const char* name, bool exclusive) {
    asio::co_spawn(
        io,
        [&, name, exclusive]() -> asio::awaitable<void> {
          AsyncSharedMutex::Guard g;
          if (exclusive) {
            g = co_await mu.lock();
          } else {
            g = co_await mu.lock_shared();
          }
          order.push_back(std::string(name) + "+");
          asio::steady_timer t(io, 2ms);
          co_await t.async_wait(asio::use_awaitable);
          order.push_back(std::string(name) + "-");
        },
        asio::detached);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r1 = co_await mu.lock_shared();
        auto r2 = mu.try_lock_shared();
        EXPECT_TRUE(r2.has_value());  // readers share
        EXPECT_FALSE(mu.try_lock().has_value());
        hold("w", true);
        hold("r3", false);
        hold("r4", false);
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_FALSE(mu.try_lock_shared().has_value());  // the writer waits first
        order.push_back("readers out");
        r1.unlock();
        r2.reset();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"readers out", "w+", "w-", "r3+", "r4+", "r3-", "r4-"}));
  EXPECT_TRUE(mu.try_lock().has_value());
}

// One waiter per name, recording how its wait for the lock ended: "locked" (the guard is dropped
// at once) or "cancelled" (the wait was aborted).
template <class Lock>
asio::awaitable<void> record_wait(Lock lock, std::string name, std::vector<std::string>& events) {
  try {
    auto guard = co_await lock();
    events.push_back(name + " locked");
  } catch (const boost::system::system_error& e) {
    events.push_back(name +
                     (e.code() == asio::error::operation_aborted ? " cancelled" : " failed"));
  }
}

// A waiter cancelled while it queues leaves the queue at once, without the lock: the waiter
// behind it gets the lock at the holder's release, and nothing stays locked.
TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  AsyncMutex mu;
  std::vector<std::string> events;
  auto holder = mu.try_lock();
  ASSERT_TRUE(holder);
  asio::cancellation_signal cancel;
  auto lock = [&] { return mu.lock(); };
  asio::co_spawn(io, record_wait(lock, "a", events),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, record_wait(lock, "b", events), asio::detached);
  io.poll();
  ASSERT_TRUE(events.empty());  // both wait

  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(events, std::vector<std::string>{"a cancelled"});

  holder->unlock();
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"a cancelled", "b locked"}));
  EXPECT_FALSE(mu.is_locked());
}

// A bounded wait behind a holder that keeps the lock gives up at its limit and leaves the queue:
// the waiters behind it get the lock in turn at the release, and one granted within its limit
// keeps the lock although its time-out is still pending, and a cancelled bounded wait is a
// cancellation, not a time-out.
TEST(AsyncMutexTest, ABoundedWaitGivesUpAtItsLimitAndLeavesTheQueue) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  AsyncMutex mu;
  std::vector<std::string> events;
  auto holder = mu.try_lock();
  ASSERT_TRUE(holder);
  auto bounded = [&](std::string name, std::chrono::milliseconds limit,
                     std::chrono::milliseconds hold) -> asio::awaitable<void> {
    try {
      std::optional<AsyncMutex::Guard> guard = co_await mu.lock_within(limit);
      events.push_back(name + (guard ? " locked" : " gave up"));
      asio::steady_timer t(io, hold);
      co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      events.push_back(name + (e.code() == asio::error::operation_aborted ? " cancelled" : ""));
    }
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, bounded("a", 20ms, 0ms), asio::detached);
  asio::co_spawn(io, bounded("b", 10min, 0ms),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, record_wait([&] { return mu.lock(); }, "c", events), asio::detached);
  asio::co_spawn(io, bounded("d", 10min, 30ms), asio::detached);
  io.poll();
  ASSERT_TRUE(events.empty());  // all wait

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (events.empty() && std::chrono::steady_clock::now() < until) {
    io.run_one_for(100ms);
  }
  EXPECT_EQ(events, std::vector<std::string>{"a gave up"});
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"a gave up", "b cancelled"}));

  holder->unlock();
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"a gave up", "b cancelled", "c locked", "d locked"}));
  // "d" holds it across its hold while its ten-minute time-out is still pending.
  EXPECT_TRUE(mu.is_locked());
  while (mu.is_locked() && std::chrono::steady_clock::now() < until) {
    io.run_one_for(100ms);
  }
  EXPECT_FALSE(mu.is_locked());
  EXPECT_TRUE(mu.try_lock().has_value());
}

// The same for the readers-writer lock; a writer that leaves the queue no longer holds back the
// readers behind it, which join the readers holding the lock.
TEST(AsyncSharedMutexTest, CancelledWriterLeavesTheQueueAndLetsTheReadersBehindIn) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  AsyncSharedMutex mu;
  std::vector<std::string> events;
  auto reading = mu.try_lock_shared();
  ASSERT_TRUE(reading);
  asio::cancellation_signal cancel;
  asio::co_spawn(io, record_wait([&] { return mu.lock(); }, "writer", events),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, record_wait([&] { return mu.lock_shared(); }, "reader", events),
                 asio::detached);
  io.poll();
  ASSERT_TRUE(events.empty());  // the reader queues behind the writer

  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"writer cancelled", "reader locked"}));
  EXPECT_FALSE(mu.try_lock().has_value());  // the first reader still holds it
  reading->unlock();
  EXPECT_TRUE(mu.try_lock().has_value());
}

// A wait that ends on its own after `after`, or reports that it was cancelled.
asio::awaitable<std::string> wait_then(std::chrono::milliseconds after,
                                       bool throws_when_cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  if (throws_when_cancelled) {
    co_await t.async_wait(asio::use_awaitable);  // an aborted wait throws
    co_return "ended";
  }
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? "cancelled" : "ended";
}

TEST_F(RuntimeTest, WithinAnswersTheResultOrNothingOnceTheLimitPasses) {
  struct Case {
    std::chrono::milliseconds work, limit;
    bool throws_when_cancelled;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {1ms, 10s, false, "ended"},
      {10s, 20ms, false, std::nullopt},
      // The aborted wait's exception is the time-out's doing: it is not passed on.
      {10s, 20ms, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = run_on(rt_.io_executor(), within(c.limit, wait_then(c.work, c.throws_when_cancelled)));
    EXPECT_EQ(r, c.expected);
    // A cancelled wait ends at the limit, not when it would have.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(RuntimeTest, WithinOnALaneKeepsEveryLimitWhateverOrderTheyComeIn) {
  // On a lane one timer watches all limits: a shorter limit that comes after a longer one, and
  // a limit that comes after an earlier one ended, must still run out on time.
  const auto lane = rt_.lane_executor();
  auto scenario = []() -> asio::awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> got;
    got.push_back(co_await within(10s, wait_then(1ms, false)));
    got.push_back(co_await within(40ms, wait_then(10s, false)));
    auto ex = co_await asio::this_coro::executor;
    // A long limit still running while a short one starts.
    auto long_one = asio::co_spawn(ex, within(10s, wait_then(150ms, false)), asio::use_future);
    got.push_back(co_await within(30ms, wait_then(10s, true)));
    asio::steady_timer t(ex, 200ms);
    co_await t.async_wait(asio::use_awaitable);
    got.push_back(long_one.get());
    co_return got;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto got = run_on(lane, scenario());
  EXPECT_EQ(
      got, (std::vector<std::optional<std::string>>{"ended", std::nullopt, std::nullopt, "ended"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The lane's timer outlives the limits it watched: a later limit still runs out.
  EXPECT_EQ(run_on(lane, within(20ms, wait_then(10s, false))), std::nullopt);
}

TEST_F(RuntimeTest, WithinPassesTheCallersCancellationOnToTheOperation) {
  // A caller that is cancelled (its client went away) must not leave the operation running to
  // its limit; on a lane and off the lanes.
  for (const asio::any_io_executor& ex :
       {asio::any_io_executor(asio::make_strand(rt_.io_executor())), rt_.lane_executor()}) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto caller = [signal]() -> asio::awaitable<std::optional<std::string>> {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 20ms);
      timer->async_wait([signal, timer](const boost::system::error_code&) {
        signal->emit(asio::cancellation_type::terminal);
      });
      co_return co_await within(10s, wait_then(10s, false));
    };
    const auto started = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(ex, caller(),
                              asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(RuntimeTest, WithinPassesOnWhatTheOperationThrows) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(run_on(rt_.io_executor(), within(10s, failing())), std::runtime_error);
}

}  // namespace
}  // namespace tallowby::runtime
