#pragma once
// How long an I/O lane (Runtime::lane_executor) keeps polling once it has run out of work, before
// it sleeps in the reactor.

#include <algorithm>
#include <chrono>

namespace tallowby::runtime::detail {

// Work that comes while the lane polls is picked up without a scheduler wake-up, which costs the
// sender and the woken thread tens of microseconds each time; polling for work that does not come
// that soon only burns the core. So the time follows the lane's own waits: it grows at once to
// twice the longest wait that ended while the lane polled (or, after the lane slept, twice the wait
// it slept through when polling could have covered that), and after each wait longer than any poll
// it loses an eighth. A lane whose waits are short polls as long as ever; one whose waits are
// long between short bursts (a large body's pieces, then the upstream's answer) polls about twice
// as long as its bursts' gaps. Used by one lane's thread.
class LaneSpin {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // Long enough to cover a local upstream's answer to a small request and a tool's next request
  // after reading an answer.
  static constexpr Duration kLongest = std::chrono::microseconds(200);
  static constexpr Duration kShortest = std::chrono::microseconds(10);

  Duration budget() const { return budget_; }
  // Work came while the lane polled, `gap` after it had run out of work.
  void caught(Duration gap) { grow_to(2 * gap); }
  // Work woke the sleeping lane `wait` after it had run out of work (the first handler's run
  // included, so a wait is never taken for shorter than it was).
  void woke(Duration wait) {
    if (wait <= kLongest) {
      grow_to(2 * wait);
    } else {
      budget_ = std::max(kShortest, budget_ - budget_ / 8);
    }
  }

 private:
  void grow_to(Duration d) { budget_ = std::min(kLongest, std::max(budget_, d)); }
  Duration budget_ = kLongest;
};

}  // namespace tallowby::runtime::detail
