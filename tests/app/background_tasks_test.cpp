/*
 * Runs the background loops and the start-up login restore on a real runtime, with their outside
 * work replaced by hooks that count calls and return chosen results. A test spawns the coroutine,
 * waits with eventually until the counters show enough progress, then checks the counts and the
 * captured log lines. The counters and the log capture are touched from runtime threads, hence the
 * atomics and mutexes. In the loop tests they are declared before the RuntimeFixture, so the
 * runtime stops while they still exist.
 */
#include "app/background_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "eventually.hpp"

namespace tallowby::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using tallowby::testing::eventually;

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    // The callback holds this and may run on runtime threads, so the lines are guarded by the
    // mutex.
    log::set_capture([this](log::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    });
  }
  // Replaces the callback with an empty one; otherwise a later log line would reach a destroyed
  // object.
  ~LogCapture() { log::set_capture({}); }
  bool has(const std::string& line) {
    std::lock_guard lk(mu);
    // Matches whole lines, so an expected text must include the prefix the error type adds when
    // displayed.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

struct SessionFakes {
  std::atomic<bool> enabled{false};
  std::atomic<int> enabled_reads{0}, backfills{0}, imports{0};
  std::shared_ptr<runtime::AsyncMutex> lock = std::make_shared<runtime::AsyncMutex>();
  BackgroundHooks hooks(std::chrono::milliseconds period) {
    BackgroundHooks h;
    // The hooks share the mutex with the fakes, which lets a test hold it and block a pass from
    // outside.
    h.session_usage_lock = lock;
    h.session_usage_period = period;
    h.session_auto_sync_enabled = [this] {
      // Counting reads shows that passes took place even while the setting is off and nothing is
      // imported.
      ++enabled_reads;
      return enabled.load();
    };
    h.backfill_missing_usage_costs = [this](const DatabaseHandle&) -> Status {
      ++backfills;
      // The backfill fails in each test that uses these fakes, so the loop has to log the failure
      // and still go on to its passes.
      return fail(AppError::database("locked"));
    };
    h.sync_all_session_usage = [this](const DatabaseHandle&) {
      ++imports;
      // Two entries here give the "2 error(s)" in the expected log line.
      return SessionUsageSyncReport{{"codex: unreadable", "gemini: unreadable"}};
    };
    return h;
  }
};

struct RuntimeFixture {
  runtime::Runtime rt{2, 2};
  RuntimeFixture() { runtime::Runtime::set_global(&rt); }
  // Stops the runtime before the locals declared ahead of the fixture are destroyed, since the
  // spawned loops still use them.
  ~RuntimeFixture() { rt.stop(); }
};

TEST(SessionUsageLoop, WithTheSettingOffOnlyTheStartupBackfillRuns) {
  SessionFakes fakes;
  LogCapture logs;
  RuntimeFixture f;
  // A null database handle will do because the fake hooks ignore their argument.
  f.rt.spawn(session_usage_sync_loop(nullptr, fakes.hooks(5ms)));
  // Several scheduled passes have looked at the setting and stopped there.
  ASSERT_TRUE(eventually([&] { return fakes.enabled_reads >= 4; }));
  EXPECT_EQ(fakes.backfills.load(), 1);
  EXPECT_EQ(fakes.imports.load(), 0);
  EXPECT_TRUE(logs.has("Usage cost startup backfill failed: 数据库错误: locked"));
}

TEST(SessionUsageLoop, WithTheSettingOnEveryPassImports) {
  SessionFakes fakes;
  fakes.enabled = true;
  LogCapture logs;
  RuntimeFixture f;
  f.rt.spawn(session_usage_sync_loop(nullptr, fakes.hooks(5ms)));
  ASSERT_TRUE(eventually([&] { return fakes.imports >= 3; }));
  // At least three imports have run and the count is still 1, so the backfill belongs to start-up
  // and not to a pass.
  EXPECT_EQ(fakes.backfills.load(), 1);
  EXPECT_TRUE(logs.has("Session usage sync completed with 2 error(s)"));
}

TEST(SessionUsageLoop, APassWaitsForTheSessionUsageLock) {
  SessionFakes fakes;
  fakes.enabled = true;
  RuntimeFixture f;
  auto held = fakes.lock->try_lock();
  ASSERT_TRUE(held);
  BackgroundHooks hooks = fakes.hooks(1h);
  std::atomic<bool> done{false};
  // The lambda captures nothing because captures live in the closure, which is gone after this
  // statement, while a coroutine keeps its parameters in its own frame. The flag is still a
  // reference and refers to the local above.
  f.rt.spawn([](BackgroundHooks h, std::atomic<bool>& d) -> boost::asio::awaitable<void> {
    co_await sync_session_usage_once(nullptr, false, h);
    d = true;
  }(hooks, done));
  // Gives the pass time to reach the lock; the zero below shows that it has not gone past it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fakes.imports.load(), 0);
  held->unlock();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(fakes.imports.load(), 1);
}

TEST(MaintenanceLoop, RunsAtOnceAndSkipsTicksMissedDuringALongRun) {
  // Long enough that "at once" holds on a loaded machine too.
  constexpr auto kPeriod = 200ms;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  LogCapture logs;
  RuntimeFixture f;
  BackgroundHooks hooks;
  hooks.maintenance_period = kPeriod;
  hooks.periodic_db_maintenance = [&](const DatabaseHandle&) -> Status {
    auto start = Clock::now();
    bool first;
    {
      std::lock_guard lk(mu);
      // A run is recorded when it ends, so an empty list means that this is the first one.
      first = runs.empty();
    }
    if (first) {
      // At a 200 ms period this sleep lasts 1 s, so about five ticks fall due during it. A loop
      // that made them up would start the second run with almost no gap. The lock is not held
      // here, so the polling test thread is not blocked.
      std::this_thread::sleep_for(5 * kPeriod);  // a run far longer than the period
    }
    std::lock_guard lk(mu);
    runs.emplace_back(start, Clock::now());
    return fail(AppError::database("disk I/O error"));
  };
  auto spawned = Clock::now();
  f.rt.spawn(periodic_maintenance_loop(nullptr, hooks));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return runs.size() >= 4;
  }));
  // Ends the loop before the list is judged. The fixture's destructor calls stop again, so stop
  // has to tolerate a second call.
  f.rt.stop();
  std::lock_guard lk(mu);
  EXPECT_LT(runs[0].first - spawned, kPeriod);  // the first tick fires at once
  // Missed ticks are not made up: each run starts a full period after the last ended.
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GE(runs[i].first - runs[i - 1].second, kPeriod) << "run " << i;
  }
  EXPECT_TRUE(logs.has("Periodic maintenance failed: 数据库错误: disk I/O error"));
}

class CodebuddyRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of tests running side by side apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tallowby-cb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Uses a fresh runtime for each call and waits for the coroutine to finish, so that the caller
  // can read its plain int counters afterwards.
  void run(const BackgroundHooks& hooks) {
    RuntimeFixture f;
    std::atomic<bool> done{false};
    f.rt.spawn([](std::filesystem::path d, BackgroundHooks h,
                  std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
      co_await restore_codebuddy_login_on_start(d, h);
      flag = true;
    }(dir_, hooks, done));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }

  std::filesystem::path dir_;
};

// The marker is cleared after either answer of the restore, but only a true one is logged as a
// restored login. An error is logged and leaves the marker uncleared, and without a marker neither
// hook is called.
TEST_F(CodebuddyRestore, OutcomesOfTheMarker) {
  struct Case {
    bool marker;
    Result<bool> restore;
    int restores;
    int clears;
    std::string line;
  } cases[] = {
      {false, true, 0, 0, ""},
      {true, true, 1, 1, "[CodebuddyAccount] 已恢复上次未完成登录前的登录"},
      {true, false, 1, 1, ""},
      {true, fail(AppError::message("token expired")), 1, 0,
       "[CodebuddyAccount] 恢复上次登录前的登出标记失败: token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The clear hook below only counts and deletes nothing, so the marker of the previous case is
    // still on disk.
    std::filesystem::remove(dir_ / kCodebuddyLoginMarker);
    if (c.marker) {
      std::ofstream(dir_ / kCodebuddyLoginMarker) << "saved-state";
    }
    int restores = 0, clears = 0;
    std::string seen;
    BackgroundHooks hooks;
    hooks.restore_codebuddy_login = [&](const std::string& text) {
      ++restores;
      seen = text;
      return c.restore;
    };
    hooks.clear_codebuddy_login_marker = [&]() -> Status {
      ++clears;
      return {};
    };
    LogCapture logs;
    run(hooks);
    EXPECT_EQ(restores, c.restores);
    EXPECT_EQ(clears, c.clears);
    if (c.restores > 0) {
      EXPECT_EQ(seen, "saved-state");
    }
    // An empty text means that the case makes no claim about the log.
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.has(c.line));
    }
  }
}

TEST_F(CodebuddyRestore, AMarkerThatCannotBeReadIsReportedWithItsPath) {
  std::filesystem::create_directory(dir_ / kCodebuddyLoginMarker);  // a folder: read fails
  LogCapture logs;
  BackgroundHooks hooks;
  hooks.restore_codebuddy_login = [](const std::string&) -> Result<bool> { return true; };
  run(hooks);
  // The lines are read directly here and not through has(), so the lock must be taken by hand.
  std::lock_guard lk(logs.mu);
  // Exactly one line also rules out a message about a restored login, though the hook would have
  // answered true.
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].starts_with("[CodebuddyAccount] 恢复上次登录前的登出标记失败: " +
                                        (dir_ / kCodebuddyLoginMarker).string() +
                                        " is not a regular file (directory); nothing was changed"))
      << logs.lines[0];
}

}  // namespace
}  // namespace tallowby::app
