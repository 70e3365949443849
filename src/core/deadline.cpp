#include "core/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <new>
#include <memory>
#include <vector>

namespace tallowby::runtime::detail {

struct TaskDeadline::Watch {
  asio::cancellation_signal signal;
  bool running = true;
  bool expired = false;
};

struct TaskDeadline::OffLane {
  OffLane(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at) : timer(ex, at) {}
  Watch watch;
  asio::steady_timer timer;
};

namespace {

using Clock = std::chrono::steady_clock;

using Watch = TaskDeadline::Watch;

// The limits of the tasks running on one I/O lane, watched by one timer of the lane.
//
// A timer of its own per limit would be set and cancelled around every read of a stream: each
// time the earliest timer of the lane changes, that costs a system call. Here the timer is set
// for the earliest limit and left as it is when that limit's task ends (it then goes off once
// with nothing due and is set for the next); a later limit leaves it alone, an earlier one sets
// it again. Everything here runs on the lane's one thread.
class LaneWatches {
 public:
  explicit LaneWatches(asio::io_context& io) : io_(&io), timer_(io) {}

  asio::io_context* context() const { return io_; }

  void add(Clock::time_point deadline, Watch& w) {
    due_.emplace(deadline, &w);
    if (!armed_ || deadline < *armed_) arm(deadline);
  }
  void remove(Clock::time_point deadline, const Watch& w) {
    auto [it, end] = due_.equal_range(deadline);
    for (; it != end; ++it) {
      if (it->second == &w) {
        due_.erase(it);
        return;
      }
    }
  }

 private:
  void arm(Clock::time_point at) {
    armed_ = at;
    const std::uint64_t gen = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([this, gen](const boost::system::error_code& ec) {
      if (ec || gen != generation_) return;  // set again meanwhile
      fire();
    });
  }

  void fire() {
    armed_.reset();
    const auto now = Clock::now();
    std::vector<Watch*> expired;
    while (!due_.empty() && due_.begin()->first <= now) {
      expired.push_back(due_.begin()->second);
      due_.erase(due_.begin());
    }
    if (!due_.empty()) arm(due_.begin()->first);
    // Out of the map first: a cancelled task's end removes nothing any more.
    for (Watch* w : expired) {
      w->expired = true;
      w->signal.emit(asio::cancellation_type::terminal);
    }
  }

  asio::io_context* io_;
  asio::steady_timer timer_;
  std::multimap<Clock::time_point, Watch*> due_;
  std::optional<Clock::time_point> armed_;
  std::uint64_t generation_ = 0;
};

// The watches of the lane this thread runs, made on first use.
LaneWatches* lane_watches(const asio::any_io_executor& ex) {
  asio::io_context* lane = current_lane();
  if (lane == nullptr) return nullptr;
  const auto* io_ex = ex.target<asio::io_context::executor_type>();
  if (io_ex == nullptr || &io_ex->context() != lane) return nullptr;
  thread_local std::unique_ptr<LaneWatches> watches;
  if (!watches || watches->context() != lane) watches = std::make_unique<LaneWatches>(*lane);
  return watches.get();
}

}  // namespace

TaskDeadline::TaskDeadline(const asio::any_io_executor& ex, Clock::time_point deadline)
    : deadline_(deadline), ex_(ex) {
  static_assert(sizeof(Watch) <= kWatchRoom && alignof(Watch) <= alignof(void*));
  if (LaneWatches* lane = lane_watches(ex)) {
    watch_ = new (own_) Watch;
    lane->add(deadline, *watch_);
    lane_ = lane;
    return;
  }
  // Shared with the callback: a timer that fired is called after this limit may have ended.
  off_lane_ = std::make_shared<OffLane>(ex, deadline);
  watch_ = &off_lane_->watch;
  off_lane_->timer.async_wait([off_lane = off_lane_](const boost::system::error_code& ec) {
    Watch& watch = off_lane->watch;
    if (ec || !watch.running) return;
    watch.expired = true;
    watch.signal.emit(asio::cancellation_type::terminal);
  });
}

TaskDeadline::~TaskDeadline() {
  if (outer_.is_connected()) {
    outer_.clear();
  }
  if (lane_ != nullptr) {
    // A limit that ran out has left the lane's watch already.
    if (!watch_->expired) static_cast<LaneWatches*>(lane_)->remove(deadline_, *watch_);
    watch_->~Watch();
    return;
  }
  watch_->running = false;
  off_lane_->timer.cancel();
}

awaitable<std::tuple<std::exception_ptr>> TaskDeadline::spawn(awaitable<void> task) {
  return asio::co_spawn(ex_, std::move(task),
                        asio::bind_cancellation_slot(watch_->signal.slot(),
                                                     asio::as_tuple(asio::use_awaitable)));
}

void TaskDeadline::follow(asio::cancellation_slot outer) {
  if (!outer.is_connected()) {
    return;
  }
  outer_ = outer;
  outer_.assign([watch = watch_](asio::cancellation_type type) { watch->signal.emit(type); });
}

bool TaskDeadline::expired() const { return watch_->expired; }

}  // namespace tallowby::runtime::detail
