#include "core/supervised_lane.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace tallowby::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using Duration = SupervisedLane::Duration;
constexpr const char* kTarget = "tallowby_lib";

Duration since(Clock::time_point start) {
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

// A job's step or a hook that throws is a fault of its own: logged, and the lane goes on.
template <class F>
void run_guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    TLOG_ERROR(kTarget, "[Runtime] a lane job failed: {}", e.what());
  } catch (...) {
    TLOG_ERROR(kTarget, "[Runtime] a lane job failed: unknown exception");
  }
}

// Answers a job of a key whose left-behind job has run `ran` so far, and drops it unrun.
void refuse_job(SupervisedLane::Job& job, Duration ran) {
  if (job.refuse) {
    run_guarded([&] { job.refuse(ran); });
  }
  run_guarded([&] { job = {}; });
}

}  // namespace

struct SupervisedLane::State {
  explicit State(Options o) : options(std::move(o)) {}

  struct Current {
    std::uint64_t seq = 0;
    std::string key;
    Clock::time_point started;
  };

  const Options options;
  mutable std::mutex mu;             // guards every field below
  std::condition_variable work_cv;   // the serving thread waits here for jobs
  std::condition_variable watch_cv;  // the supervisor waits here for the current job to end
  std::condition_variable idle_cv;   // stop() waits here for the current job to end
  std::deque<Job> queue;
  std::uint64_t serving = 0;  // the thread that takes the queued jobs
  std::uint64_t last_thread = 0;
  std::uint64_t last_seq = 0;
  std::optional<Current> current;  // the serving thread's job
  // The keys of the jobs left behind that still run, with when each started.
  std::map<std::string, Clock::time_point, std::less<>> left_behind;
  std::size_t running = 0;
  bool stopped = false;
  std::thread supervisor;
};

namespace {

using State = SupervisedLane::State;

void name_thread(const State& s) {
  std::string name = s.options.thread_name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

// One thread of the lane: serves the queue until the lane stops or goes on without it.
void serve(std::shared_ptr<State> s, std::uint64_t id) {
  name_thread(*s);
  std::unique_lock lk(s->mu);
  for (;;) {
    s->work_cv.wait(lk, [&] { return s->stopped || s->serving != id || !s->queue.empty(); });
    if (s->stopped || s->serving != id) {
      return;
    }
    SupervisedLane::Job job = std::move(s->queue.front());
    s->queue.pop_front();
    if (auto it = s->left_behind.find(job.key); it != s->left_behind.end()) {
      const Duration ran = since(it->second);
      lk.unlock();
      refuse_job(job, ran);
      lk.lock();
      continue;
    }
    const std::uint64_t seq = ++s->last_seq;
    const Clock::time_point started = Clock::now();
    s->current = State::Current{seq, job.key, started};
    ++s->running;
    s->watch_cv.notify_all();
    lk.unlock();
    if (job.run) {
      run_guarded([&] { job.run(); });
    }
    std::string key = std::move(job.key);
    run_guarded([&] { job = {}; });
    lk.lock();
    --s->running;
    if (s->serving == id) {
      s->current.reset();
      s->watch_cv.notify_all();
      s->idle_cv.notify_all();
      continue;
    }
    // The lane went on without this thread: its key is free again, and the thread ends.
    s->left_behind.erase(key);
    lk.unlock();
    if (s->options.finished_late) {
      run_guarded([&] { s->options.finished_late(key, since(started)); });
    }
    return;
  }
}

// Watches the serving thread's job; one past the stall limit is left behind and a new thread
// takes the queue.
void supervise(std::shared_ptr<State> s) {
  std::unique_lock lk(s->mu);
  while (!s->stopped) {
    if (!s->current) {
      s->watch_cv.wait(lk, [&] { return s->stopped || s->current.has_value(); });
      continue;
    }
    const State::Current job = *s->current;
    const auto ended = [&] { return s->stopped || !s->current || s->current->seq != job.seq; };
    if (s->watch_cv.wait_until(lk, job.started + s->options.stall_limit, ended)) {
      continue;
    }
    const std::uint64_t next = s->last_thread + 1;
    try {
      std::thread(serve, s, next).detach();
    } catch (const std::system_error& e) {
      // The jobs after it wait for the stalled one meanwhile; the next period tries again.
      TLOG_ERROR(kTarget, "[Runtime] lane {} cannot start a thread past a stalled job: {}",
                 s->options.thread_name, e.what());
      s->watch_cv.wait_for(lk, s->options.stall_limit, ended);
      continue;
    }
    s->last_thread = next;
    s->serving = next;
    s->left_behind.emplace(job.key, job.started);
    s->current.reset();
    s->work_cv.notify_all();
    s->idle_cv.notify_all();
    if (s->options.left_behind) {
      lk.unlock();
      run_guarded([&] { s->options.left_behind(job.key, since(job.started)); });
      lk.lock();
    }
  }
}

}  // namespace

SupervisedLane::SupervisedLane(Options options)
    : state_(std::make_shared<State>(std::move(options))) {
  std::lock_guard lk(state_->mu);
  state_->serving = state_->last_thread = 1;
  std::thread(serve, state_, 1).detach();
  state_->supervisor = std::thread(supervise, state_);
}

SupervisedLane::~SupervisedLane() { stop(Duration::zero()); }

void SupervisedLane::post(Job job) {
  std::unique_lock lk(state_->mu);
  if (state_->stopped) {
    lk.unlock();
    run_guarded([&] { job = {}; });
    return;
  }
  if (auto it = state_->left_behind.find(job.key); it != state_->left_behind.end()) {
    const Duration ran = since(it->second);
    lk.unlock();
    refuse_job(job, ran);
    return;
  }
  state_->queue.push_back(std::move(job));
  state_->work_cv.notify_all();
}

std::size_t SupervisedLane::stop(Duration wait) {
  std::deque<Job> dropped;
  std::thread supervisor;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->stopped) {
      state_->stopped = true;
      dropped.swap(state_->queue);
      supervisor = std::move(state_->supervisor);
    }
    state_->work_cv.notify_all();
    state_->watch_cv.notify_all();
  }
  run_guarded([&] { dropped.clear(); });
  if (supervisor.joinable()) {
    supervisor.join();
  }
  std::unique_lock lk(state_->mu);
  // A job left behind is stuck already: only the current one is worth the wait.
  state_->idle_cv.wait_for(lk, wait, [&] { return !state_->current.has_value(); });
  return state_->running;
}

std::size_t SupervisedLane::running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

}  // namespace tallowby::runtime
