#pragma once
// Exact base-10 numbers for money: a sign, a 96-bit unsigned coefficient and a scale of 0 to 28
// digits after the point. Prices, costs and multipliers are computed with this type; nothing
// that is stored or summed as money passes through binary floating point. Also home of the
// fixed-digit formatting of costs that the statistics read back from SQL as doubles.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::core {

enum class Rounding {
  HalfEven,          // ties to the even neighbour (banker's rounding)
  HalfAwayFromZero,  // ties away from zero
};

class Decimal {
 public:
  static constexpr int kMaxScale = 28;
  // 2^96 - 1, the largest coefficient.
  static constexpr unsigned __int128 kMaxCoefficient =
      (static_cast<unsigned __int128>(1) << 96) - 1;

  constexpr Decimal() = default;

  static Decimal from_i64(std::int64_t v);
  static Decimal from_u64(std::uint64_t v);
  // A coefficient and scale; none when the coefficient needs more than 96 bits or the scale is
  // outside 0..28.
  static std::optional<Decimal> from_parts(__int128 coefficient, int scale);

  // Plain decimal notation: optional sign, digits, optional point and fraction (at least one
  // digit in all). No blanks, exponents or separators. Fraction digits beyond what the type
  // holds are rounded half-even; an integer part beyond 96 bits is refused.
  static std::expected<Decimal, std::string> parse(std::string_view text);

  // The plain text with the scale kept: "1.50" stays "1.50", "-0.000" for nothing is "0.000".
  std::string to_string() const;
  // Exactly `digits` digits after the point (0..28), rounded with `mode` when digits are cut.
  std::string to_fixed(int digits, Rounding mode = Rounding::HalfEven) const;

  // Trailing zeros after the point removed ("1.500" -> "1.5", "2.00" -> "2").
  Decimal normalized() const;

  // Exact when the result fits; a result needing more than 28 digits after the point is rounded
  // half-even; none when the integer part overflows 96 bits.
  std::optional<Decimal> checked_add(const Decimal& o) const;
  std::optional<Decimal> checked_sub(const Decimal& o) const;
  std::optional<Decimal> checked_mul(const Decimal& o) const;
  // Division by 10^n (n >= 0): the scale grows by n; past 28 digits the value is rounded half-even.
  Decimal div_pow10(int n) const;
  Decimal negated() const;

  bool is_zero() const { return coeff_ == 0; }
  bool is_negative() const { return negative_ && coeff_ != 0; }
  // -1, 0 or 1.
  int signum() const { return coeff_ == 0 ? 0 : (negative_ ? -1 : 1); }
  int scale() const { return scale_; }
  unsigned __int128 coefficient() const { return coeff_; }
  double to_f64() const;

  // Numeric comparison: 1.5 == 1.50, -0 == 0.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  unsigned __int128 coeff_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

// `v` with exactly `digits` digits after the point (0..28), correctly rounded from the double's
// exact binary value (ties to even). Not-a-number is "NaN", infinities "inf" and "-inf".
std::string format_fixed(double v, int digits);

}  // namespace tallowby::core
