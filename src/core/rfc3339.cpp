/*
 * Reads RFC 3339 text into UTC instants and writes instants back as text. Both readers go through
 * parse_instant(), which walks the text once with an index that digits() and expect() advance only
 * on success, and which keeps whole seconds and nanoseconds apart. parse_rfc3339() joins the two
 * after a range check, while rfc3339_unix_seconds() drops the nanoseconds and needs no such check.
 * format_rfc3339_utc() splits a time point into fields and writes them from left to right. No
 * state is kept between calls.
 */
#include "core/rfc3339.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tallowby::core {

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kBadDateTime = "input contains invalid characters";
constexpr const char* kShortDateTime = "premature end of input";

// Reads exactly `n` digits at `i`.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  // On failure the index stays at the start of the field, and bad() judges by that: "2024-" stops
  // at the end and is premature, while "202" stops at 0 and counts as invalid characters.
  if (i + n > s.size()) {
    return false;
  }
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    // The cast matters because isdigit() is undefined for negative values, which bytes above 127
    // can be in a signed char.
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

}  // namespace

namespace {

// The text's instant as whole seconds (floored) and the nanoseconds past them.
struct ParsedInstant {
  // The nanoseconds count forward before 1970 too: 1969-12-31T23:59:59.5Z is second -1 plus
  // 500,000,000.
  std::chrono::sys_seconds seconds;
  std::int64_t nanos = 0;
};

std::expected<ParsedInstant, std::string> parse_instant(std::string_view s) {
  using namespace std::chrono;
  std::size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // Captures the index by reference, so the message depends on where reading stood at the moment
  // of failure.
  auto bad = [&]() {
    return std::unexpected(std::string(i >= s.size() ? kShortDateTime : kBadDateTime));
  };
  if (!digits(s, i, 4, y) || !expect(s, i, '-') || !digits(s, i, 2, mo) || !expect(s, i, '-') ||
      !digits(s, i, 2, d)) {
    return bad();
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) {
    return bad();
  }
  ++i;
  if (!digits(s, i, 2, h) || !expect(s, i, ':') || !digits(s, i, 2, mi) || !expect(s, i, ':') ||
      !digits(s, i, 2, sec)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (expect(s, i, '.')) {
    std::size_t start = i;
    // The first fraction digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000.
    // After nine digits the scale is 0, and further digits are consumed without effect: the
    // fraction is cut, not rounded.
    std::int64_t scale = 100'000'000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) {
      return bad();
    }
  }
  int offset_min = 0;
  // Empty on purpose: expect() has already consumed the letter, and the offset stays 0.
  if (expect(s, i, 'Z') || expect(s, i, 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset_min = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (i != s.size()) {
    return std::unexpected(std::string("trailing input"));
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Ranges are checked only after the whole text has been read, so a syntax error is reported
  // first. ok() refuses days such as February 30, and a leap second written as 60 is refused as
  // well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return std::unexpected(std::string("input is out of range"));
  }
  // Local time is UTC plus the offset, so the offset is subtracted. This can change the day or
  // year: 2024-01-01T00:30:00+01:00 becomes 2023-12-31T23:30:00Z.
  const sys_seconds t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
  return ParsedInstant{t, nanos};
}

}  // namespace

std::expected<Clock::time_point, std::string> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto parsed = parse_instant(s);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  // The clock counts in nanoseconds: about the years 1678 to 2261. Outside them the instant
  // has no time point (converting would overflow).
  constexpr auto kLow = floor<seconds>(Clock::time_point::min()).time_since_epoch().count() + 1;
  // One second is given up at each end, so that adding up to 999,999,999 ns below cannot pass the
  // clock's limit.
  constexpr auto kHigh = floor<seconds>(Clock::time_point::max()).time_since_epoch().count() - 1;
  // Compared in whole seconds, before the conversion that could overflow.
  const auto count = parsed->seconds.time_since_epoch().count();
  if (count < kLow || count > kHigh) {
    return std::unexpected(std::string("input is out of range"));
  }
  return time_point_cast<Clock::duration>(parsed->seconds) + nanoseconds{parsed->nanos};
}

std::expected<std::int64_t, std::string> rfc3339_unix_seconds(std::string_view text) {
  auto parsed = parse_instant(text);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  // Dropping the fraction is already the floor, since it counts forward from the second.
  return static_cast<std::int64_t>(parsed->seconds.time_since_epoch().count());
}

namespace {

// Writes `value` as `width` decimal digits, zero-padded, at `at`; returns the end.
char* put_digits(char* at, std::uint64_t value, int width) {
  // Fills from the right, so 7 in width 2 gives "07". Digits beyond the width are lost, so the
  // caller must pass a value that fits.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

std::string format_rfc3339_utc(Clock::time_point when, UtcSuffix suffix) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch());
  // Must be floor, not a cast: a cast rounds towards zero, which before 1970 would pick the next
  // day and leave a negative time of day. One nanosecond before 1970 falls on 1969-12-31, at
  // 23:59:59.999999999.
  auto day_start = floor<days>(sys_time<nanoseconds>(ns));
  year_month_day ymd{day_start};
  auto in_day = sys_time<nanoseconds>(ns) - day_start;
  auto secs = duration_cast<seconds>(in_day);
  std::int64_t frac = (in_day - secs).count();
  std::int64_t s = secs.count();
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    // Outside four digits: the general formatter, with its sign and width.
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), s / 3600, (s / 60) % 60, s % 60);
    if (frac != 0) {
      out += frac % 1'000'000 == 0 ? fmt::format(".{:03}", frac / 1'000'000)
             : frac % 1'000 == 0   ? fmt::format(".{:06}", frac / 1'000)
                                   : fmt::format(".{:09}", frac);
    }
    out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
    return out;
  }
  // "YYYY-MM-DDTHH:MM:SS" + up to ".nnnnnnnnn" + "+00:00"
  char buf[19 + 10 + 6];
  // The buffer holds exactly the longest result, 35 characters, with no terminator; the string is
  // built from the written range instead.
  char* p = put_digits(buf, static_cast<std::uint64_t>(year), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint64_t>(s / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>((s / 60) % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(s % 60), 2);
  if (frac != 0) {
    *p++ = '.';
    const auto f = static_cast<std::uint64_t>(frac);
    // The coarser test comes first because its multiples also pass the second one. 500,000,000
    // gives ".500", while 1,500,000 fails here, passes the next test and gives ".001500".
    if (f % 1'000'000 == 0) {
      p = put_digits(p, f / 1'000'000, 3);
    } else if (f % 1'000 == 0) {
      p = put_digits(p, f / 1'000, 6);
    } else {
      p = put_digits(p, f, 9);
    }
  }
  const std::string_view tail = suffix == UtcSuffix::Z ? "Z" : "+00:00";
  p = std::copy(tail.begin(), tail.end(), p);
  return std::string(buf, p);
}

}  // namespace tallowby::core
