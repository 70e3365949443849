/*
 * Tracks request outcomes in a Closed, Open, HalfOpen state machine. Failures open it, an
 * admission call made after the time-out moves it to HalfOpen, and enough successes there close
 * it. No timer runs, so an expired Open stays Open until `is_available` or `allow_request` is
 * called. Recording an outcome does not return a trial slot; the `AllowResult` does that, so it
 * has to live as long as the trial. State, opening time and config have separate locks, while the
 * counters and the trial gate are atomics.
 */
#include "proxy/circuit_breaker.hpp"

#include <mutex>

#include "core/log.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::circuit_breaker";
constexpr std::uint64_t kCountMask = 0xffff'ffffULL;

// The gate packs two numbers: 0x00000002'00000001 is generation 2 with one trial in flight.
std::uint32_t gate_generation(std::uint64_t gate) { return static_cast<std::uint32_t>(gate >> 32); }
std::uint32_t gate_count(std::uint64_t gate) {
  return static_cast<std::uint32_t>(gate & kCountMask);
}

}  // namespace

// Moving empties the source's `breaker_`, so only the new owner gives the slot back.
AllowResult::AllowResult(AllowResult&& o) noexcept
    : allowed_(o.allowed_), breaker_(std::move(o.breaker_)), generation_(o.generation_) {}

AllowResult& AllowResult::operator=(AllowResult&& o) noexcept {
  if (this != &o) {
    // Returns the slot held so far before it is overwritten; otherwise its count would stay in the
    // gate and block further trials in that period.
    release();
    allowed_ = o.allowed_;
    breaker_ = std::move(o.breaker_);
    generation_ = o.generation_;
  }
  return *this;
}

AllowResult::~AllowResult() { release(); }

void AllowResult::release() {
  // Clearing the pointer first makes a second call a no-op; the local copy keeps the breaker alive
  // during the call.
  if (auto b = std::exchange(breaker_, nullptr)) {
    b->release_permit(generation_);
  }
}

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, std::string name, Clock clock)
    : name_(std::move(name)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      config_(config) {}

CircuitState CircuitBreaker::state() const {
  std::shared_lock lock(state_mu_);
  return state_;
}

CircuitBreakerConfig CircuitBreaker::config() const {
  std::shared_lock lock(config_mu_);
  return config_;
}

void CircuitBreaker::update_config(const CircuitBreakerConfig& config) {
  std::unique_lock lock(config_mu_);
  config_ = config;
}

bool CircuitBreaker::open_expired() const {
  if (!opened_at_) {
    return false;
  }
  // The cast drops fractions: with a time-out of 60, 59.9 s counts as 59 and is not yet expired.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - *opened_at_);
  std::uint64_t timeout = 0;
  {
    std::shared_lock lock(config_mu_);
    timeout = config_.timeout_seconds;
  }
  // The sign test comes first because a negative count cast to unsigned would look like a huge
  // elapsed time.
  return elapsed.count() >= 0 && static_cast<std::uint64_t>(elapsed.count()) >= timeout;
}

// Locks `opened_mu_`, then `state_mu_` inside the transition. True means the time-out had passed;
// another thread may have changed the state first.
bool CircuitBreaker::half_open_if_expired() {
  std::shared_lock opened(opened_mu_);
  if (!open_expired()) {
    return false;
  }
  TLOG_INFO(kTarget, "[{}] 熔断器 [{}] Open → HalfOpen (超时恢复)", "CB-001", name_);
  transition_to_half_open();
  return true;
}

AllowResult CircuitBreaker::admit_in(CircuitState state) {
  switch (state) {
    case CircuitState::Closed:
      return AllowResult(true);
    case CircuitState::HalfOpen:
      return try_acquire_half_open_permit();
    case CircuitState::Open:
      break;
  }
  return AllowResult(false);
}

bool CircuitBreaker::is_available() {
  // HalfOpen counts as available even while a trial is running; `allow_request` may then still
  // refuse.
  return state() != CircuitState::Open || half_open_if_expired();
}

AllowResult CircuitBreaker::allow_request() {
  const CircuitState seen = state();
  if (seen != CircuitState::Open) {
    return admit_in(seen);
  }
  if (!half_open_if_expired()) {
    return AllowResult(false);
  }
  // Reads the state again, since another thread may already have closed or reopened the breaker.
  return admit_in(state());
}

AllowResult CircuitBreaker::try_acquire_half_open_permit() {
  // Adding first and looking at the old value lets exactly one of several racing callers see zero.
  // A loser briefly raises 1 to 2 and then takes its own increment back.
  const std::uint64_t before = half_open_gate_.fetch_add(1, std::memory_order_acq_rel);
  if (gate_count(before) == 0) {
    AllowResult r(true);
    // Requires the breaker to be owned by a `shared_ptr`; otherwise `shared_from_this` throws.
    r.breaker_ = shared_from_this();
    r.generation_ = gate_generation(before);
    return r;
  }
  // Undo our increment, unless a newer HalfOpen period has reset the gate meanwhile.
  std::uint64_t cur = half_open_gate_.load(std::memory_order_acquire);
  while (gate_count(cur) > 0 && gate_generation(cur) == gate_generation(before)) {
    if (half_open_gate_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
      break;
    }
  }
  return AllowResult(false);
}

void CircuitBreaker::release_permit(std::uint32_t generation) {
  std::uint64_t cur = half_open_gate_.load(std::memory_order_acquire);
  // A slot from generation 1 returned during generation 2 is ignored, so it cannot free the newer
  // trial's slot. The count test keeps the subtraction from borrowing from the generation half.
  while (gate_count(cur) > 0 && gate_generation(cur) == generation) {
    if (half_open_gate_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
      return;
    }
  }
}

void CircuitBreaker::record_success() {
  const CircuitState seen = state();
  std::uint32_t threshold = 0;
  {
    std::shared_lock lock(config_mu_);
    threshold = config_.success_threshold;
  }
  consecutive_failures_.store(0);
  total_requests_.fetch_add(1);
  if (seen == CircuitState::HalfOpen) {
    // With a threshold of 2, the first success gives n = 1 and stays HalfOpen, the second closes;
    // a failure in between restarts the count.
    const std::uint32_t n = consecutive_successes_.fetch_add(1) + 1;
    if (n >= threshold) {
      TLOG_INFO(kTarget, "[{}] 熔断器 [{}] HalfOpen → Closed (恢复正常)", "CB-002", name_);
      transition_to_closed();
    }
  }
}

void CircuitBreaker::record_failure() {
  const CircuitState seen = state();
  CircuitBreakerConfig cfg = config();
  const std::uint32_t n = consecutive_failures_.fetch_add(1) + 1;
  total_requests_.fetch_add(1);
  failed_requests_.fetch_add(1);
  consecutive_successes_.store(0);
  switch (seen) {
    case CircuitState::HalfOpen:
      TLOG_WARN(kTarget, "[{}] 熔断器 [{}] HalfOpen 探测失败 → Open", "CB-003", name_);
      transition_to_open();
      return;
    case CircuitState::Open:
      // A late failure is counted but does not restart the open time.
      return;
    case CircuitState::Closed:
      break;
  }
  if (n >= cfg.failure_threshold) {
    TLOG_WARN(kTarget, "[{}] 熔断器 [{}] 触发: 连续失败 {} 次 → Open", "CB-004", name_, n);
    transition_to_open();
    return;
  }
  const std::uint32_t t = total_requests_.load();
  const std::uint32_t f = failed_requests_.load();
  // Catches failures that successes keep interrupting: with the defaults, 6 failures in 10
  // requests reach 0.6 without four in a row. Both totals run since the last close.
  if (t >= cfg.min_requests && t > 0) {
    const double rate = static_cast<double>(f) / static_cast<double>(t);
    if (rate >= cfg.error_rate_threshold) {
      TLOG_WARN(kTarget, "[{}] 熔断器 [{}] 触发: 错误率 {:.1f}% → Open", "CB-005", name_,
                rate * 100.0);
      transition_to_open();
    }
  }
}

// The locks are taken one after the other, never nested: holding `state_mu_` while waiting for
// `opened_mu_` could deadlock with `half_open_if_expired`.
void CircuitBreaker::transition_to_open() {
  {
    std::unique_lock lock(state_mu_);
    state_ = CircuitState::Open;
  }
  {
    std::unique_lock lock(opened_mu_);
    opened_at_ = clock_();
  }
  consecutive_failures_.store(0);
  consecutive_successes_.store(0);
}

void CircuitBreaker::transition_to_half_open() {
  std::unique_lock lock(state_mu_);
  // Two callers can both see the expiry under the shared lock; only the first may reset the gate,
  // or the second would void a trial just admitted.
  if (state_ != CircuitState::Open) {
    return;
  }
  state_ = CircuitState::HalfOpen;
  consecutive_successes_.store(0);
  std::uint64_t cur = half_open_gate_.load(std::memory_order_acquire);
  for (;;) {
    // Next generation with a count of zero, set while `state_mu_` is held, so whoever reads
    // HalfOpen finds the gate already reset.
    const std::uint64_t next = static_cast<std::uint64_t>(gate_generation(cur) + 1U) << 32;
    if (half_open_gate_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
      break;
    }
  }
}

void CircuitBreaker::transition_to_closed() {
  {
    std::unique_lock lock(state_mu_);
    state_ = CircuitState::Closed;
  }
  consecutive_failures_.store(0);
  consecutive_successes_.store(0);
  // Totals are cleared only here; left in place, failures from before the recovery would still
  // weigh on the error rate.
  total_requests_.store(0);
  failed_requests_.store(0);
}

}  // namespace tallowby::proxy
