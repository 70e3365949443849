#pragma once
// A serial lane for short synchronous jobs that must never wait without bound on one another.
// The jobs run one at a time, in the order they came, on the lane's thread. A job still running
// past the stall limit (a read held in the kernel by a dead network mount, say) keeps that thread
// to itself and finishes there; a fresh thread takes the jobs after it. While such a left-behind
// job runs, the lane refuses further jobs of its key, so a job stuck for good costs one thread
// per key at most. The dispatcher runs the inline commands on one, keyed by command name.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tallowby::runtime {

class SupervisedLane {
 public:
  using Duration = std::chrono::milliseconds;

  struct Options {
    std::string thread_name = "lane";  // the kernel keeps 15 bytes of it
    Duration stall_limit{2000};
    // Once for each job the lane went on without, on the lane's supervising thread, with how
    // long that job had been running.
    std::function<void(const std::string& key, Duration running)> left_behind;
    // When such a job ended, on its own thread, with how long it ran.
    std::function<void(const std::string& key, Duration took)> finished_late;
  };

  struct Job {
    std::string key;
    std::move_only_function<void()> run;
    // Called instead of `run` while a left-behind job of the same key is still running, with how
    // long that one has run: on the posting thread, or on the lane's when the job was queued
    // before its key's job was left behind.
    std::move_only_function<void(Duration running)> refuse;
  };

  explicit SupervisedLane(Options options);
  ~SupervisedLane();  // stop(0)
  SupervisedLane(const SupervisedLane&) = delete;
  SupervisedLane& operator=(const SupervisedLane&) = delete;

  // Queues `job`. After stop() the job is dropped unrun (what it holds is released).
  void post(Job job);
  // Takes no more jobs and drops the queued ones unrun, then waits up to `wait` for the current
  // job (not for those left behind); answers how many jobs still run (their threads go on until
  // they end). Idempotent.
  std::size_t stop(Duration wait);
  // The jobs running now: the lane's current one and the ones it left behind.
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tallowby::runtime
