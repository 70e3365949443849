#include "core/supervised_lane.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace tallowby::runtime {
namespace {

using namespace std::chrono_literals;
using tallowby::testing::eventually;

// A job that holds its thread until the test lets it go (a read the kernel holds, say).
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the jobs and hooks did, in order, from whatever thread they ran on.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct RuntimeSupervisedLane : ::testing::Test {
  // Short, so that a stall shows quickly; the jobs that must not stall end in microseconds.
  static constexpr SupervisedLane::Duration kStall = 200ms;

  SupervisedLane::Options options() {
    return {
        .thread_name = "test-lane",
        .stall_limit = kStall,
        .left_behind =
            [this](const std::string& key, SupervisedLane::Duration running) {
              journal.add("left behind " + key);
              EXPECT_GE(running, kStall);
            },
        .finished_late = [this](const std::string& key,
                                SupervisedLane::Duration) { journal.add("finished late " + key); }};
  }
  SupervisedLane::Job job(std::string key, std::string name, Gate* gate = nullptr) {
    return {.key = key,
            .run =
                [this, name, gate] {
                  if (gate != nullptr) {
                    gate->wait();
                  }
                  journal.add("ran " + name);
                },
            .refuse = [this, name](SupervisedLane::Duration) { journal.add("refused " + name); }};
  }

  Journal journal;
};

TEST_F(RuntimeSupervisedLane, RunsJobsOneAtATimeInOrderOffThePostingThread) {
  SupervisedLane lane(options());
  auto threads = std::make_shared<std::vector<std::thread::id>>();
  for (int i = 0; i < 20; ++i) {
    lane.post({.key = i % 2 == 0 ? "even" : "odd", .run = [this, i, threads] {
                 threads->push_back(std::this_thread::get_id());
                 journal.add(std::to_string(i));
               }});
  }
  ASSERT_TRUE(eventually([&] { return journal.lines().size() == 20; }));
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(journal.lines(), expected);
  EXPECT_NE(threads->front(), std::this_thread::get_id());
  EXPECT_EQ(std::count(threads->begin(), threads->end(), threads->front()), 20);
  EXPECT_EQ(lane.stop(1s), 0u);
}

// The heart of the lane: a held job keeps nobody waiting past the stall limit, and its key is
// refused while it runs, so retries cost no threads.
TEST_F(RuntimeSupervisedLane, AHeldJobIsLeftBehindAndItsKeyRefusedUntilItEnds) {
  SupervisedLane lane(options());
  Gate gate;
  lane.post(job("read", "held", &gate));
  // Queued behind the held job before the lane knew it stalled: the other key runs, the same
  // key is refused when its turn comes.
  lane.post(job("read", "queued same key"));
  lane.post(job("other", "queued other key"));
  ASSERT_TRUE(eventually([&] { return journal.has("ran queued other key"); }));
  EXPECT_TRUE(journal.has("left behind read"));
  EXPECT_TRUE(journal.has("refused queued same key"));
  EXPECT_FALSE(journal.has("ran held"));
  EXPECT_EQ(lane.running(), 1u);

  // Posted while the held job runs: refused at once, on the posting thread.
  lane.post(job("read", "retry"));
  EXPECT_TRUE(journal.has("refused retry"));
  lane.post(job("other", "later other key"));
  ASSERT_TRUE(eventually([&] { return journal.has("ran later other key"); }));

  gate.open();
  ASSERT_TRUE(eventually([&] { return journal.has("finished late read"); }));
  EXPECT_TRUE(journal.has("ran held"));
  EXPECT_EQ(lane.running(), 0u);
  // Its key is free again.
  lane.post(job("read", "after"));
  ASSERT_TRUE(eventually([&] { return journal.has("ran after"); }));
  const auto lines = journal.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "left behind read"), 1);
  EXPECT_EQ(lane.stop(1s), 0u);
}

TEST_F(RuntimeSupervisedLane, StopDropsQueuedJobsAndWaitsForTheCurrentOne) {
  SupervisedLane::Options never_stalls = options();
  never_stalls.stall_limit = 1h;
  SupervisedLane lane(never_stalls);
  Gate gate;
  lane.post(job("write", "current", &gate));
  ASSERT_TRUE(eventually([&] { return lane.running() == 1; }));
  auto held = std::make_shared<int>(0);
  lane.post({.key = "queued", .run = [this, held] { journal.add("ran queued"); }});
  EXPECT_EQ(held.use_count(), 2);
  // The current job ends only once stop() dropped the queued one, unrun, with what it held.
  std::thread release([&] {
    eventually([&] { return held.use_count() == 1; });
    gate.open();
  });
  EXPECT_EQ(lane.stop(tallowby::testing::kWaitLimit), 0u);
  release.join();
  EXPECT_TRUE(journal.has("ran current"));
  EXPECT_FALSE(journal.has("ran queued"));
  // After stop a job is dropped unrun.
  lane.post({.key = "late", .run = [this, held] { journal.add("ran late"); }});
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(journal.has("ran late"));
}

TEST_F(RuntimeSupervisedLane, StopWaitsNotForAJobLeftBehindButCountsIt) {
  Gate gate;
  {
    SupervisedLane lane(options());
    lane.post(job("read", "held", &gate));
    ASSERT_TRUE(eventually([&] { return journal.has("left behind read"); }));
    EXPECT_EQ(lane.stop(tallowby::testing::kWaitLimit), 1u);
    EXPECT_EQ(lane.running(), 1u);
  }
  // The lane is gone; the job still ends on its own thread.
  gate.open();
  ASSERT_TRUE(eventually([&] { return journal.has("finished late read"); }));
  EXPECT_TRUE(journal.has("ran held"));
}

}  // namespace
}  // namespace tallowby::runtime
