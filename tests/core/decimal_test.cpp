/*
 * Checks a decimal type that keeps a whole-number coefficient of at most 96 bits and a scale of up
 * to 28 fraction digits. Most tests parse text, apply one operation and compare the printed text,
 * so the number of trailing zeros is checked along with the value. Comparison is by value alone.
 * Digits that do not fit are rounded half to even, and results whose whole part is too large are
 * refused with an empty optional.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::core {
namespace {

// Test values are written through this helper inside larger expressions. Text that does not parse
// marks the test as failed and goes on with a default value, since a fatal assertion cannot be
// used in a function that returns something.
Decimal d(std::string_view s) {
  auto v = Decimal::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(Decimal{});
}

TEST(DecimalTest, ParseKeepsScaleAndRejectsNonPlainText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Trailing zeros survive parsing, but the sign of a zero does not. In units of the 28th digit,
  // the rounding cases are 1.5, which goes to the even 2, 2.5, which also goes to 2, and 2.51,
  // which is past the half and goes to 3.
  const Case cases[] = {
      {"0", "0"},
      {"1.50", "1.50"},
      {"-0.000", "0.000"},
      {"+3", "3"},
      {"-12.345", "-12.345"},
      {".5", "0.5"},
      {"7.", "7"},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
      // 29 fraction digits: the last one is rounded half-even into 28.
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
      {"0.00000000000000000000000000025", "0.0000000000000000000000000002"},
      {"0.000000000000000000000000000251", "0.0000000000000000000000000003"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},  // 2^96 - 1
      {"79228162514264337593543950336", nullptr},                          // 2^96
      {"", nullptr},
      {"-", nullptr},
      {".", nullptr},
      {"1e5", nullptr},
      {" 1", nullptr},
      {"1.2.3", nullptr},
      {"1_000", nullptr},
      {"abc", nullptr},
  };
  for (const auto& c : cases) {
    auto v = Decimal::parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.in;
    } else {
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(v->to_string(), c.out) << c.in;
    }
  }
}

TEST(DecimalTest, ArithmeticIsExact) {
  EXPECT_EQ(d("0.1").checked_add(d("0.2"))->to_string(), "0.3");
  EXPECT_EQ(d("1.5").checked_sub(d("2.25"))->to_string(), "-0.75");
  // A zero result keeps the scale of its operands, hence "0.0".
  EXPECT_EQ(d("-1.5").checked_add(d("1.5"))->to_string(), "0.0");
  EXPECT_EQ(d("1000000").checked_mul(d("3"))->div_pow10(6).to_string(), "3.000000");
  EXPECT_EQ(d("1").checked_mul(d("1.5"))->div_pow10(6).normalized().to_string(), "0.0000015");
  // Multiplication adds the scales: 25 * 4 is 100 with two fraction digits, printed as 1.00 until
  // normalized() trims it.
  EXPECT_EQ(d("-2.5").checked_mul(d("0.4"))->to_string(), "-1.00");
  EXPECT_EQ(d("1.500").normalized().to_string(), "1.5");
  EXPECT_EQ(d("2.00").normalized().to_string(), "2");
  EXPECT_EQ(d("-0.00").normalized().to_string(), "0");
  // Products needing more than 28 fraction digits round half-even.
  EXPECT_EQ(d("0.00000000000001").checked_mul(d("0.000000000000015"))->to_string(),
            "0.0000000000000000000000000002");
  EXPECT_EQ(d("1").div_pow10(30).to_string(), "0.0000000000000000000000000000");
  EXPECT_EQ(d("5").div_pow10(29).to_string(), "0.0000000000000000000000000000");
  // 15 / 10^29 is 1.5 units of the last digit and goes to 2, while the 0.5 unit in the line above
  // goes to the even 0.
  EXPECT_EQ(d("15").div_pow10(29).to_string(), "0.0000000000000000000000000002");
}

TEST(DecimalTest, OverflowIsRefusedNotWrapped) {
  const Decimal max = d("79228162514264337593543950335");
  EXPECT_FALSE(max.checked_add(d("1")).has_value());
  EXPECT_FALSE(max.checked_mul(d("2")).has_value());
  // The range is the same on both sides of zero, so the negated maximum has no room below it
  // either.
  EXPECT_FALSE(max.negated().checked_sub(d("1")).has_value());
  // A fractional part that cannot be kept is rounded away instead of overflowing.
  auto sum = max.checked_add(d("0.4"));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->to_string(), "79228162514264337593543950335");
  // Multiplied out, the coefficient is ten times the maximum with one fraction digit. Dropping
  // that zero digit makes it fit exactly, so this must not count as an overflow.
  EXPECT_EQ(d("7922816251426433759354395033.5").checked_mul(d("10"))->to_string(),
            "79228162514264337593543950335");
  EXPECT_FALSE(Decimal::from_parts(1, 29).has_value());
  // The coefficient's limit takes 96 bits, so adding one to it needs the 128-bit type.
  EXPECT_FALSE(Decimal::from_parts(static_cast<__int128>(Decimal::kMaxCoefficient) + 1, 0));
}

TEST(DecimalTest, ComparesByValue) {
  EXPECT_EQ(d("1.5"), d("1.50000"));
  EXPECT_EQ(d("-0"), d("0.00"));
  EXPECT_LT(d("-2"), d("-1.999"));
  EXPECT_GT(d("0.0000000000000000000000000001"), d("0"));
  EXPECT_LT(d("79228162514264337593543950334"), d("79228162514264337593543950335"));
  EXPECT_GT(d("10"), d("9.999999999999999999999999999"));
  // Too many digits for 96 bits: rounded on reading, here up to 10.
  EXPECT_EQ(d("10"), d("9.9999999999999999999999999999"));
}

TEST(DecimalTest, FixedDigitsRoundAsAsked) {
  struct Case {
    const char* in;
    int digits;
    Rounding mode;
    const char* out;
  };
  // At six digits 0.0000005 is exactly half a unit: half-even gives 0, half-away gives 1. A
  // negative value that rounds to zero loses its minus sign, and 9.9999995 carries into a new
  // leading digit.
  const Case cases[] = {
      {"1.5", 6, Rounding::HalfEven, "1.500000"},
      {"0", 6, Rounding::HalfEven, "0.000000"},
      {"12", 0, Rounding::HalfEven, "12"},
      {"0.0000005", 6, Rounding::HalfEven, "0.000000"},
      {"0.0000015", 6, Rounding::HalfEven, "0.000002"},
      {"0.0000005", 6, Rounding::HalfAwayFromZero, "0.000001"},
      {"-0.0000005", 6, Rounding::HalfAwayFromZero, "-0.000001"},
      {"-0.0000005", 6, Rounding::HalfEven, "0.000000"},
      {"0.00000050001", 6, Rounding::HalfEven, "0.000001"},
      {"2.5", 0, Rounding::HalfEven, "2"},
      {"2.5", 0, Rounding::HalfAwayFromZero, "3"},
      {"9.9999995", 6, Rounding::HalfEven, "10.000000"},
      {"-3.14159265", 4, Rounding::HalfEven, "-3.1416"},
      {"1", 20, Rounding::HalfEven, "1.00000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d(c.in).to_fixed(c.digits, c.mode), c.out) << c.in << " " << c.digits;
  }
}

TEST(DecimalTest, FixedDigitsFromDoubleAreCorrectlyRounded) {
  struct Case {
    double in;
    int digits;
    const char* out;
  };
  // The exact binary value decides, not the short text of the number: 0.0078125 is 2^-7, a true
  // tie at 7812.5 millionths, and goes to 7812.
  const Case cases[] = {
      {0.0, 6, "0.000000"},
      {1.5, 6, "1.500000"},
      {0.1 + 0.2, 6, "0.300000"},
      {0.0078125, 6, "0.007812"},  // an exact binary tie goes to even
      {0.0078135, 6, "0.007813"},  // below the tie in binary... but nearest is still .007813
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-1.25, 1, "-1.2"},
      {1e20, 2, "100000000000000000000.00"},
      {123456.0000004999, 6, "123456.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.in, c.digits), c.out) << c.in;
  }
  // Values that are not finite are spelled out, and the number of digits plays no part.
  EXPECT_EQ(format_fixed(std::nan(""), 6), "NaN");
  EXPECT_EQ(format_fixed(-1.0 / 0.0, 6), "-inf");
}

TEST(DecimalTest, ConvertsToDouble) {
  // EXPECT_DOUBLE_EQ allows a difference of four units in the last place, so this does not demand
  // the nearest double.
  EXPECT_DOUBLE_EQ(d("1.25").to_f64(), 1.25);
  EXPECT_DOUBLE_EQ(d("-0.1").to_f64(), -0.1);
}

}  // namespace
}  // namespace tallowby::core
