#include "core/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tallowby::core {
namespace {

using namespace std::chrono;

// Fractions are written with the fewest of 3, 6 or 9 digits that hold them; none when zero.
TEST(Rfc3339, UtcTextForEveryFractionWidthAndBothSuffixes) {
  const system_clock::time_point base = sys_days{2026y / December / 19} + 9h + 5min + 7s;
  struct Case {
    nanoseconds frac;
    UtcSuffix suffix;
    const char* text;
  };
  const Case cases[] = {
      {0ns, UtcSuffix::Z, "2026-12-19T09:05:07Z"},
      {0ns, UtcSuffix::PlusZero, "2026-12-19T09:05:07+00:00"},
      {120ms, UtcSuffix::Z, "2026-12-19T09:05:07.120Z"},
      {1500us, UtcSuffix::Z, "2026-12-19T09:05:07.001500Z"},
      {7ns, UtcSuffix::PlusZero, "2026-12-19T09:05:07.000000007+00:00"},
  };
  for (const Case& c : cases) {
    const auto when = base + duration_cast<system_clock::duration>(c.frac);
    EXPECT_EQ(format_rfc3339_utc(when, c.suffix), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, when);
  }
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}, UtcSuffix::Z), "1970-01-01T00:00:00Z");
}

// The clock's nanoseconds hold about the years 1678 to 2261: an instant outside them is out of
// range as a time point, and its whole seconds are still read.
TEST(Rfc3339, InstantsBeyondTheClocksRange) {
  struct Case {
    const char* text;
    bool time_point;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", false, 253'402'300'799},
      {"1000-01-01T00:00:00Z", false, -30'610'224'000},
      {"2261-01-01T00:00:00Z", true, 9'183'110'400},
      {"2025-01-01T05:00:00.5+06:00", true, 1'735'686'000},
      {"1969-12-31T23:59:59.5Z", true, -1},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    EXPECT_EQ(t.has_value(), c.time_point) << c.text;
    if (t) {
      EXPECT_EQ(floor<seconds>(*t).time_since_epoch().count(), c.seconds) << c.text;
    } else {
      EXPECT_EQ(t.error(), "input is out of range");
    }
    EXPECT_EQ(rfc3339_unix_seconds(c.text), c.seconds) << c.text;
  }
  EXPECT_FALSE(rfc3339_unix_seconds("2025-01-01T00:00:00"));
}

}  // namespace
}  // namespace tallowby::core
