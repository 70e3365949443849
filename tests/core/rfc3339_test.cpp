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

}  // namespace
}  // namespace tallowby::core
