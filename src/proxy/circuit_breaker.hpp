#pragma once
// One provider's circuit breaker: counts the outcomes of the proxy's upstream attempts against
// it, refuses requests while it is open, and after the open time lets one trial request at a
// time through. Lives only in memory; the provider router creates one per tool and provider and
// the failover loop asks it before every attempt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tallowby::proxy {

enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };

struct CircuitBreakerConfig {
  std::uint32_t failure_threshold = 4;
  std::uint32_t success_threshold = 2;
  std::uint64_t timeout_seconds = 60;
  double error_rate_threshold = 0.6;
  std::uint32_t min_requests = 10;
};

class CircuitBreaker;

// The answer of `allow_request`. Holding a trial slot blocks other trials until this is
// released (dropped or `release()`d).
class AllowResult {
 public:
  AllowResult() = default;
  AllowResult(bool allowed) : allowed_(allowed) {}  // NOLINT: a plain answer without a slot
  AllowResult(AllowResult&& o) noexcept;
  AllowResult& operator=(AllowResult&& o) noexcept;
  AllowResult(const AllowResult&) = delete;
  AllowResult& operator=(const AllowResult&) = delete;
  ~AllowResult();

  bool allowed() const { return allowed_; }
  bool used_half_open_permit() const { return breaker_ != nullptr; }
  // Returns the trial slot once; later calls do nothing.
  void release();

 private:
  friend class CircuitBreaker;
  bool allowed_ = false;
  std::shared_ptr<CircuitBreaker> breaker_;  // set only while a trial slot is held
  std::uint32_t generation_ = 0;
};

class CircuitBreaker : public std::enable_shared_from_this<CircuitBreaker> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` replaces the monotonic clock in tests.
  explicit CircuitBreaker(CircuitBreakerConfig config, std::string name = {}, Clock clock = {});

  const std::string& name() const { return name_; }
  // The router's admission test; never takes a trial slot. An expired Open moves to HalfOpen.
  bool is_available();
  // The failover loop's test right before an attempt; in HalfOpen at most one trial at a time.
  AllowResult allow_request();
  void record_success();
  void record_failure();
  // Replaces the five values; state and counters stay.
  void update_config(const CircuitBreakerConfig& config);

  CircuitState state() const;
  CircuitBreakerConfig config() const;
  std::uint32_t consecutive_failures() const { return consecutive_failures_.load(); }
  std::uint32_t total_requests() const { return total_requests_.load(); }
  std::uint32_t failed_requests() const { return failed_requests_.load(); }

 private:
  friend class AllowResult;
  bool open_expired() const;  // caller holds opened_mu_ (shared)
  // An Open breaker whose time-out passed moves to HalfOpen (logged); true when it did.
  bool half_open_if_expired();
  AllowResult admit_in(CircuitState state);
  void transition_to_open();
  void transition_to_half_open();
  void transition_to_closed();
  AllowResult try_acquire_half_open_permit();
  void release_permit(std::uint32_t generation);

  std::string name_;
  Clock clock_;
  mutable std::shared_mutex state_mu_;  // guards state_
  CircuitState state_ = CircuitState::Closed;
  mutable std::shared_mutex opened_mu_;  // guards opened_at_
  std::optional<std::chrono::steady_clock::time_point> opened_at_;
  mutable std::shared_mutex config_mu_;  // guards config_
  CircuitBreakerConfig config_;
  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<std::uint32_t> consecutive_successes_{0};
  std::atomic<std::uint32_t> total_requests_{0};
  std::atomic<std::uint32_t> failed_requests_{0};
  // High half: generation of the HalfOpen period; low half: trial requests in flight.
  std::atomic<std::uint64_t> half_open_gate_{0};
};

}  // namespace tallowby::proxy
