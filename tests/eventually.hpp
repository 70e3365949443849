#pragma once
// The one wait of the tests for work done in the background (a row, a file, an event, a log
// line): polls a condition until it holds or a generous limit passes. Between two polls the
// waiting thread holds nothing, so the work it waits for is never kept from the lock it needs.

#include <algorithm>
#include <chrono>
#include <thread>

namespace tallowby::testing {

// How long a test waits for background work before it gives up: far above what an idle machine
// needs, so that a loaded two-core machine still gets there. A passing test never waits this long.
inline constexpr std::chrono::seconds kWaitLimit{30};

// True as soon as `pred()` holds; false when it still fails at `limit`. `pred` takes whatever
// lock it needs and lets it go before it returns.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tallowby::testing
