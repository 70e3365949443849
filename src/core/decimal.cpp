/*
 * Does decimal arithmetic on whole coefficients: they are lifted into a 256-bit Wide, aligned or
 * multiplied there without loss, and rounded once on the way back. Addition, subtraction,
 * multiplication and, unless it has nothing to shift, division by a power of ten end in make,
 * which calls fit to shrink the result and from_parts to build it. parse and to_fixed do their own
 * digit-by-digit rounding. Values built here keep a coefficient of at most 2^96 - 1, a scale of 0
 * to 28 and no minus sign on zero.
 */
#include "core/decimal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace tallowby::core {
namespace {

using u128 = unsigned __int128;

// A 256-bit unsigned integer: wide enough for the product of two coefficients (< 2^192) and for
// a coefficient aligned to a larger scale (< 2^96 * 10^28 < 2^190).
struct Wide {
  std::array<std::uint64_t, 4> w{};  // little endian

  static Wide of(u128 v) {
    Wide r;
    r.w[0] = static_cast<std::uint64_t>(v);
    r.w[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  bool fits_u128() const { return w[2] == 0 && w[3] == 0; }
  u128 low() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }
  bool fits_coefficient() const { return fits_u128() && low() <= Decimal::kMaxCoefficient; }
  bool is_zero() const { return w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0; }

  // Multiplies by a small factor; false on overflow past 256 bits.
  bool mul_small(std::uint64_t f) {
    u128 carry = 0;
    for (auto& limb : w) {
      // The largest sum here, (2^64 - 1)^2 + (2^64 - 1), is below 2^128, so no carry is lost
      // between limbs. On false the limbs hold the wrapped product.
      u128 p = static_cast<u128>(limb) * f + carry;
      limb = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
    return carry == 0;
  }
  // Divides by a small divisor; gives the remainder.
  std::uint64_t div_small(std::uint64_t d) {
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      // Long division from the top limb down: rem is below d, so each quotient fits 64 bits. d
      // must not be zero.
      u128 cur = (rem << 64) | w[static_cast<std::size_t>(i)];
      w[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  // A carry out of the top limb is dropped, so the sum must stay below 2^256.
  void add(const Wide& o) {
    u128 carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      u128 s = static_cast<u128>(w[i]) + o.w[i] + carry;
      w[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
  }
  // Requires *this >= o.
  void sub(const Wide& o) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      u128 a = w[i];
      // Summed in 128 bits because a limb of all ones plus a borrow is 2^64, which 64 bits would
      // wrap to 0.
      u128 b = static_cast<u128>(o.w[i]) + borrow;
      if (a >= b) {
        w[i] = static_cast<std::uint64_t>(a - b);
        borrow = 0;
      } else {
        w[i] = static_cast<std::uint64_t>((static_cast<u128>(1) << 64) + a - b);
        borrow = 1;
      }
    }
  }
  friend std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
    for (int i = 3; i >= 0; --i) {
      auto c = a.w[static_cast<std::size_t>(i)] <=> b.w[static_cast<std::size_t>(i)];
      if (c != 0) {
        return c;
      }
    }
    return std::strong_ordering::equal;
  }
};

// Schoolbook product over 64-bit halves: each partial product lands in limbs at and at + 1, with
// at no more than 2, and Wide::add carries it upwards. The product of two 128-bit numbers is below
// 2^256, so nothing is lost at the top.
Wide mul_wide(u128 a, u128 b) {
  const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  Wide r;
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 2> as{{{a0, 0}, {a1, 1}}};
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 2> bs{{{b0, 0}, {b1, 1}}};
  for (const auto& [av, ai] : as) {
    for (const auto& [bv, bi] : bs) {
      Wide part;
      const u128 p = static_cast<u128>(av) * bv;
      const std::size_t at = ai + bi;
      part.w[at] = static_cast<std::uint64_t>(p);
      part.w[at + 1] = static_cast<std::uint64_t>(p >> 64);
      r.add(part);
    }
  }
  return r;
}

// Rounds a wide magnitude at `scale` into a coefficient of at most 96 bits and a scale of at
// most 28, dropping fraction digits with half-even rounding. None when the integer part is too
// large.
struct Fitted {
  u128 coeff;
  int scale;
};
// Drops one low digit per turn but rounds only once, at the end: round_digit is the last digit
// dropped, and sticky tells whether a nonzero digit went before it. Coefficient 146 at scale 30
// loses 6, then 4, leaving 1 with round_digit 4, so the result is 1 at scale 28; rounding at each
// step would give 15 and then 2.
std::optional<Fitted> fit(Wide mag, int scale) {
  int round_digit = 0;
  bool sticky = false;
  bool dropped = false;
  while (scale > Decimal::kMaxScale || !mag.fits_coefficient()) {
    // Only fraction digits may be dropped; with none left, the integer part itself is too wide.
    if (scale == 0) {
      return std::nullopt;
    }
    if (dropped) {
      sticky = sticky || round_digit != 0;
    }
    round_digit = static_cast<int>(mag.div_small(10));
    dropped = true;
    --scale;
  }
  u128 c = mag.low();
  if (dropped && (round_digit > 5 || (round_digit == 5 && (sticky || (c & 1) != 0)))) {
    ++c;
    if (c > Decimal::kMaxCoefficient) {
      // Only a run of nines can carry past the limit: one more digit goes.
      if (scale == 0) {
        return std::nullopt;
      }
      // c is exactly 2^96 here, which ends in 6, so adding 5 first makes the division round to
      // nearest.
      c = (c + 5) / 10;
      --scale;
    }
  }
  return Fitted{c, scale};
}

bool pow10_mul(Wide& v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!v.mul_small(10)) {
      return false;
    }
  }
  return true;
}

std::string digits_of(u128 v) {
  if (v == 0) {
    return "0";
  }
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Writes a magnitude with `scale` fraction digits.
std::string place_point(u128 mag, int scale, bool negative) {
  std::string d = digits_of(mag);
  if (scale > 0) {
    if (static_cast<int>(d.size()) <= scale) {
      // Pads so that a digit stands before the point: 5 at scale 3 becomes 0005 and then 0.005.
      d.insert(0, static_cast<std::size_t>(scale - static_cast<int>(d.size()) + 1), '0');
    }
    d.insert(d.size() - static_cast<std::size_t>(scale), 1, '.');
  }
  // Tests the rounded magnitude, so -0.004 cut to two digits prints as 0.00 without a minus.
  if (negative && mag != 0) {
    d.insert(0, 1, '-');
  }
  return d;
}

std::optional<Decimal> make(bool negative, Wide mag, int scale) {
  auto f = fit(mag, scale);
  if (!f) {
    return std::nullopt;
  }
  // fit leaves at most 96 bits, so the cast to a signed type cannot change the value.
  __int128 signed_c = static_cast<__int128>(f->coeff);
  return Decimal::from_parts(negative ? -signed_c : signed_c, f->scale);
}

}  // namespace

Decimal Decimal::from_i64(std::int64_t v) {
  Decimal d;
  d.negative_ = v < 0;
  // Widened before it is negated, since the magnitude of the lowest value, 2^63, does not fit a
  // signed 64-bit integer.
  d.coeff_ = v < 0 ? static_cast<u128>(-(static_cast<__int128>(v))) : static_cast<u128>(v);
  return d;
}

Decimal Decimal::from_u64(std::uint64_t v) {
  Decimal d;
  d.coeff_ = v;
  return d;
}

std::optional<Decimal> Decimal::from_parts(__int128 coefficient, int scale) {
  if (scale < 0 || scale > kMaxScale) {
    return std::nullopt;
  }
  const bool neg = coefficient < 0;
  // Negated in the unsigned type because the lowest __int128 has no positive counterpart; its
  // magnitude, 2^127, is then refused below.
  const u128 mag =
      neg ? static_cast<u128>(0) - static_cast<u128>(coefficient) : static_cast<u128>(coefficient);
  if (mag > kMaxCoefficient) {
    return std::nullopt;
  }
  Decimal d;
  d.coeff_ = mag;
  d.scale_ = static_cast<std::uint8_t>(scale);
  d.negative_ = neg && mag != 0;
  return d;
}

std::expected<Decimal, std::string> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  Wide mag;
  int scale = 0;
  int digits = 0;
  bool seen_point = false;
  bool int_overflow = false;
  int round_digit = -1;  // first fraction digit that did not fit
  bool sticky = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (seen_point) {
        return std::unexpected("invalid decimal: more than one decimal point");
      }
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') {
      return std::unexpected("invalid decimal: unexpected character");
    }
    ++digits;
    const int d = c - '0';
    // After the first cut fraction digit, mag and scale stay frozen; later digits only tell an
    // exact tie from a value above it.
    if (round_digit >= 0) {
      sticky = sticky || d != 0;
      continue;
    }
    // Tried on a copy, so that mag keeps the last value that fit.
    Wide next = mag;
    next.mul_small(10);
    next.add(Wide::of(static_cast<u128>(d)));
    if (!next.fits_coefficient() || (seen_point && scale == kMaxScale)) {
      if (!seen_point) {
        // Reading goes on, so a bad character further along is reported instead of the range
        // error.
        int_overflow = true;
        continue;
      }
      round_digit = d;
      continue;
    }
    mag = next;
    if (seen_point) {
      ++scale;
    }
  }
  if (digits == 0) {
    return std::unexpected("invalid decimal: no digits");
  }
  if (int_overflow) {
    return std::unexpected("invalid decimal: value out of range");
  }
  u128 c = mag.low();
  if (round_digit > 5 || (round_digit == 5 && (sticky || (c & 1) != 0))) {
    ++c;
    if (c > kMaxCoefficient) {
      // 79228162514264337593543950335.5 is a tie on an odd coefficient: it rounds up to 2^96 and,
      // with no fraction digit to give up, is refused.
      if (scale == 0) {
        return std::unexpected("invalid decimal: value out of range");
      }
      c = (c + 5) / 10;
      --scale;
    }
  }
  Decimal out;
  out.coeff_ = c;
  out.scale_ = static_cast<std::uint8_t>(scale);
  out.negative_ = negative && c != 0;
  return out;
}

std::string Decimal::to_string() const { return place_point(coeff_, scale_, negative_); }

std::string Decimal::to_fixed(int digits, Rounding mode) const {
  digits = std::clamp(digits, 0, kMaxScale);
  if (digits >= scale_) {
    // Ten or more zeros are added as text, because scaling a full coefficient by 10^10 would
    // exceed 128 bits.
    if (digits - scale_ > 9) {
      std::string base = place_point(coeff_, scale_, negative_);
      if (scale_ == 0) {
        base.push_back('.');
      }
      base.append(static_cast<std::size_t>(digits - scale_), '0');
      return base;
    }
    u128 c = coeff_;  // at most 2^96 * 10^9 < 2^127
    for (int k = scale_; k < digits; ++k) {
      c *= 10;
    }
    return place_point(c, digits, negative_);
  }
  u128 c = coeff_;
  int round_digit = 0;
  bool sticky = false;
  for (int k = scale_; k > digits; --k) {
    sticky = sticky || round_digit != 0;
    round_digit = static_cast<int>(c % 10);
    c /= 10;
  }
  bool up = false;
  if (round_digit > 5 || (round_digit == 5 && sticky)) {
    up = true;
  } else if (round_digit == 5) {
    // An exact tie: 2.25 at one digit has c = 22, which HalfEven leaves as 2.2 and
    // HalfAwayFromZero raises to 2.3. c is a magnitude, so raising it moves a negative value away
    // from zero as well.
    up = mode == Rounding::HalfAwayFromZero || (c & 1) != 0;
  }
  if (up) {
    ++c;
  }
  return place_point(c, digits, negative_);
}

Decimal Decimal::normalized() const {
  Decimal d = *this;
  // The scale test also ends the loop for zero, whose coefficient always divides by 10; 0.000
  // becomes 0.
  while (d.scale_ > 0 && d.coeff_ % 10 == 0) {
    d.coeff_ /= 10;
    --d.scale_;
  }
  if (d.coeff_ == 0) {
    d.negative_ = false;
  }
  return d;
}

// Both coefficients are brought to the larger scale first: 1.5 + 0.25 becomes 150 + 25 = 175 at
// scale 2. Aligned values stay below 2^190, so pow10_mul cannot fail here.
std::optional<Decimal> Decimal::checked_add(const Decimal& o) const {
  const int scale = std::max<int>(scale_, o.scale_);
  Wide a = Wide::of(coeff_);
  Wide b = Wide::of(o.coeff_);
  pow10_mul(a, scale - scale_);
  pow10_mul(b, scale - o.scale_);
  if (negative_ == o.negative_) {
    a.add(b);
    return make(negative_, a, scale);
  }
  // With opposite signs the smaller magnitude is taken from the larger, as Wide::sub requires, and
  // the larger one gives the sign. Equal magnitudes come through here as zero, whose sign
  // from_parts clears.
  if (a >= b) {
    a.sub(b);
    return make(negative_, a, scale);
  }
  b.sub(a);
  return make(o.negative_, b, scale);
}

std::optional<Decimal> Decimal::checked_sub(const Decimal& o) const {
  return checked_add(o.negated());
}

// 1.5 * 0.25 is 15 * 25 = 375 at scale 3. Scales can add up to 56, and fit brings them back to 28,
// so 10^-28 times itself rounds to zero.
std::optional<Decimal> Decimal::checked_mul(const Decimal& o) const {
  return make(negative_ != o.negative_, mul_wide(coeff_, o.coeff_), scale_ + o.scale_);
}

Decimal Decimal::div_pow10(int n) const {
  // Zero only takes on the larger scale, capped at 28; for other values an n of 0 or less changes
  // nothing.
  if (n <= 0 || coeff_ == 0) {
    Decimal d = *this;
    if (coeff_ == 0) {
      d.scale_ = static_cast<std::uint8_t>(std::min(kMaxScale, scale_ + std::max(n, 0)));
    }
    return d;
  }
  // Dropping digits never grows the magnitude, so this cannot fail.
  return *make(negative_, Wide::of(coeff_), scale_ + n);
}

Decimal Decimal::negated() const {
  Decimal d = *this;
  d.negative_ = !negative_ && coeff_ != 0;
  return d;
}

double Decimal::to_f64() const {
  // Through the exact text: from_chars rounds correctly and ignores the locale.
  const std::string text = to_string();
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // Signs settle most of the order without any scaling, and zeros of different scales meet here as
  // equal.
  const int sa = a.signum(), sb = b.signum();
  if (sa != sb) {
    return sa <=> sb;
  }
  if (sa == 0) {
    return std::strong_ordering::equal;
  }
  const int scale = std::max<int>(a.scale_, b.scale_);
  Wide x = Wide::of(a.coeff_);
  Wide y = Wide::of(b.coeff_);
  pow10_mul(x, scale - a.scale_);
  pow10_mul(y, scale - b.scale_);
  auto mag = x <=> y;
  // Of two negative numbers the one with the larger magnitude is smaller, so 0 <=> mag turns the
  // order round.
  return sa > 0 ? mag : (0 <=> mag);
}

// At two digits 0.125, exact in binary, is a tie and gives 0.12, while 2.675 is stored slightly
// below its written value and gives 2.67.
std::string format_fixed(double v, int digits) {
  digits = std::clamp(digits, 0, Decimal::kMaxScale);
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v < 0 ? "-inf" : "inf";
  }
  // {fmt} prints the exact binary value's digits and breaks exact ties to even.
  return fmt::format("{:.{}f}", v, digits);
}

}  // namespace tallowby::core
