// The circuit breaker's transitions and the half-open gate, with a clock the test moves.

#include "proxy/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowby::proxy {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
  CircuitBreaker::Clock fn() {
    return [this] { return now; };
  }
};

std::shared_ptr<CircuitBreaker> breaker(FakeClock& clock, CircuitBreakerConfig config = {}) {
  return std::make_shared<CircuitBreaker>(config, "claude:p1", clock.fn());
}

// Outcomes "S"/"F" in order; the state after the last one.
struct OutcomeCase {
  std::string name;
  CircuitBreakerConfig config;
  std::string outcomes;
  CircuitState expected;
};

TEST(CircuitBreakerTest, ClosedBreakerOpensOnConsecutiveFailuresOrOnTheRate) {
  const std::vector<OutcomeCase> cases = {
      {"three of four failures stay closed", {}, "FFF", CircuitState::Closed},
      {"the fourth consecutive failure opens", {}, "FFFF", CircuitState::Open},
      {"a success resets the run; 7 of 10 failed opens by rate",
       {},
       "FFSFFSFFSF",
       CircuitState::Open},
      {"nine failures below the minimum stay closed",
       {.failure_threshold = 20},
       "FFFFFFFFF",
       CircuitState::Closed},
      {"the tenth failure opens by rate",
       {.failure_threshold = 20},
       "FFFFFFFFFF",
       CircuitState::Open},
      {"6 of 10 opens at the threshold (>=)",
       {.failure_threshold = 20},
       "SSSSFFFFFF",
       CircuitState::Open},
      {"5 of 10 stays closed", {.failure_threshold = 20}, "SSSSSFFFFF", CircuitState::Closed},
      {"successes never open", {}, "SSSSSSSSSSSS", CircuitState::Closed},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto b = breaker(clock, c.config);
    for (char o : c.outcomes) {
      o == 'S' ? b->record_success() : b->record_failure();
    }
    EXPECT_EQ(b->state(), c.expected) << c.name;
  }
}

TEST(CircuitBreakerTest, OpenBreakerHalfOpensAfterWholeSecondsOfItsTimeOut) {
  FakeClock clock;
  auto b = breaker(clock);
  for (int i = 0; i < 4; ++i) {
    b->record_failure();
  }
  ASSERT_EQ(b->state(), CircuitState::Open);
  EXPECT_EQ(b->consecutive_failures(), 0u);  // restarts at every opening
  clock.now += 59900ms;
  EXPECT_FALSE(b->is_available());
  EXPECT_FALSE(b->allow_request().allowed());
  // Outcomes recorded while open move the counters only.
  b->record_failure();
  b->record_success();
  EXPECT_EQ(b->state(), CircuitState::Open);
  clock.now += 100ms;  // 60.0 s
  EXPECT_TRUE(b->is_available());
  EXPECT_EQ(b->state(), CircuitState::HalfOpen);
  // is_available never takes the trial slot.
  EXPECT_TRUE(b->is_available());
  EXPECT_TRUE(b->allow_request().allowed());
}

TEST(CircuitBreakerTest, HalfOpenAdmitsOneTrialAtATimeAndClosesAfterEnoughSuccesses) {
  FakeClock clock;
  auto b = breaker(clock, {.success_threshold = 2});
  for (int i = 0; i < 4; ++i) {
    b->record_failure();
  }
  clock.now += 60s;
  AllowResult first = b->allow_request();
  ASSERT_TRUE(first.allowed());
  EXPECT_TRUE(first.used_half_open_permit());
  EXPECT_FALSE(b->allow_request().allowed());
  EXPECT_TRUE(b->is_available());
  first.release();
  AllowResult second = b->allow_request();
  EXPECT_TRUE(second.used_half_open_permit());
  b->record_success();
  EXPECT_EQ(b->state(), CircuitState::HalfOpen);
  b->record_success();
  EXPECT_EQ(b->state(), CircuitState::Closed);
  EXPECT_EQ(b->total_requests(), 0u);  // the rate starts afresh
  EXPECT_EQ(b->failed_requests(), 0u);
}

TEST(CircuitBreakerTest, FailedTrialReopensAndRestartsTheTimeOut) {
  FakeClock clock;
  auto b = breaker(clock, {.failure_threshold = 100});
  for (int i = 0; i < 10; ++i) {
    b->record_failure();  // opens by rate at the tenth
  }
  ASSERT_EQ(b->state(), CircuitState::Open);
  clock.now += 60s;
  ASSERT_TRUE(b->allow_request().allowed());
  b->record_failure();
  EXPECT_EQ(b->state(), CircuitState::Open);
  clock.now += 59s;
  EXPECT_FALSE(b->is_available());
  clock.now += 1s;
  EXPECT_TRUE(b->is_available());
}

TEST(CircuitBreakerTest, StaleTrialSlotDoesNotFreeANewerPeriodsSlot) {
  FakeClock clock;
  auto b = breaker(clock);
  for (int i = 0; i < 4; ++i) {
    b->record_failure();
  }
  clock.now += 60s;
  AllowResult stale = b->allow_request();
  ASSERT_TRUE(stale.used_half_open_permit());
  b->record_failure();  // the trial failed: open again, then half-open again
  clock.now += 60s;
  AllowResult fresh = b->allow_request();
  ASSERT_TRUE(fresh.used_half_open_permit());
  stale.release();
  EXPECT_FALSE(b->allow_request().allowed()) << "the stale release freed the new trial's slot";
  fresh.release();
  EXPECT_TRUE(b->allow_request().allowed());
}

TEST(CircuitBreakerTest, LoweredThresholdTakesEffectOnTheNextFailure) {
  FakeClock clock;
  auto b = breaker(clock, {.failure_threshold = 10});
  for (int i = 0; i < 3; ++i) {
    b->record_failure();
  }
  b->update_config({.failure_threshold = 2});
  EXPECT_EQ(b->state(), CircuitState::Closed);
  b->record_failure();
  EXPECT_EQ(b->state(), CircuitState::Open);
}

}  // namespace
}  // namespace tallowby::proxy
