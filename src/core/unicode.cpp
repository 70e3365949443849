/*
 * Checks, decodes, counts, cuts, repairs and trims UTF-8 text, with plain ASCII as the fast path.
 * Two checkers accept the same sequences: utf8_sequence_len rebuilds the code point and serves
 * decoding, repair and white-space tests, while first_invalid_utf8 scans whole texts, switching
 * between ascii_run_end and a test of byte ranges. Nothing is kept between calls. The trimming
 * functions return views into their argument, whose bytes must outlive them.
 */
#include "core/unicode.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallowby::core {

// The lead byte picks the length and first payload bits, the loop adds six bits per continuation
// byte, and a range test on the value comes last. E2 82 AC gives 0x2, then 0x82, then 0x20AC, so
// the result is 3.
std::size_t utf8_sequence_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // E0 80 80 has the right shape but yields 0, below the 0x800 minimum for three bytes, and is
  // refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = utf8_sequence_len(s, i);
  if (len == 0) {
    return {b0, 1, false};
  }
  if (len == 1) {
    return {b0, 1, true};
  }
  // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // The bytes need no second check, since utf8_sequence_len accepted them.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, len, true};
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  LineColumn at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = 1 + code_point_count(before.substr(line_start));
  return at;
}

// Needs i <= s.size(), because n - i is unsigned and would wrap. Steps shrink from 32 bytes to 16,
// 8 and 1, so no load reaches past the end.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  const char* const p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Thirty-two bytes a step, their high bits gathered; the first set one ends the run.
  for (; n - i >= 32; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) {
      // The first block fills bits 0 to 15 and the second 16 to 31, so the lowest set bit is the
      // byte's offset from i.
      const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(a)) |
                        (static_cast<std::uint32_t>(_mm_movemask_epi8(b)) << 16);
      return i + static_cast<std::size_t>(__builtin_ctz(high));
    }
  }
  // Fewer than 32 bytes remain after the loop, so one 16-byte step is enough.
  if (n - i >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (const int high = _mm_movemask_epi8(a); high != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
    i += 16;
  }
#endif
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Relies on little-endian order, where the first byte in memory is the lowest of w. If byte 2
    // is the first non-ASCII one, the lowest set bit is 23, and 23 >> 3 is 2.
    if (const std::uint64_t high = w & 0x8080808080808080ULL; high != 0) {
      return i + (static_cast<std::size_t>(__builtin_ctzll(high)) >> 3);
    }
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) {
    ++i;
  }
  return i;
}

namespace {

bool utf8_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the well-formed multi-byte sequence at `p[0]` (>= 0x80) with `left` bytes
// from there to the end, or 0. The second byte's range carries the lead's exclusions: E0 and
// F0 forbid overlong forms, ED surrogates, F4 code points above U+10FFFF.
inline std::size_t utf8_multi_byte_len(const unsigned char* p, std::size_t left) {
  const unsigned b = p[0];
  if (b < 0xC2) {
    return 0;
  }
  if (b < 0xE0) {
    return left >= 2 && utf8_continuation_byte(p[1]) ? 2 : 0;
  }
  if (b < 0xF0) {
    if (left < 3) {
      return 0;
    }
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && utf8_continuation_byte(p[2]) ? 3 : 0;
  }
  if (b > 0xF4 || left < 4) {
    return 0;
  }
  const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
  const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
  return p[1] >= lo && p[1] <= hi && utf8_continuation_byte(p[2]) && utf8_continuation_byte(p[3]) ? 4 : 0;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view s) {
  const auto* const p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Every JSON and YAML writer checks its strings: ASCII runs are skipped whole.
    i = ascii_run_end(s, i);
    // Characters of other scripts come in runs, split by single spaces or marks: those are
    // stepped over here, and two ASCII bytes in a row go back to the block search.
    while (i < n) {
      // A single ASCII byte is stepped over here. On two in a row i stays put, and ascii_run_end
      // in the outer loop moves past both, so the scan still advances.
      if (p[i] < 0x80) {
        if (i + 1 < n && p[i + 1] < 0x80) {
          break;
        }
        ++i;
        continue;
      }
      const std::size_t len = utf8_multi_byte_len(p + i, n - i);
      if (len == 0) {
        return i;
      }
      i += len;
    }
  }
  return std::string_view::npos;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Tested before counting, so the cut falls where character n + 1 begins and the continuation
      // bytes of character n are kept: two characters of "aéb" end at byte 3.
      if (chars == n) {
        return std::string(s.substr(0, i));
      }
      ++chars;
    }
  }
  return std::string(s);
}

// Moves on by one byte after a failure, so a truncated E2 82 at the end yields two replacement
// characters, and a well-formed sequence right after a bad byte is still found.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_len(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The result points into either s or storage, so both must outlive it and stay unchanged while it
// is used.
std::string_view utf8_lossy_view(std::string_view s, std::string& storage) {
  if (is_valid_utf8(s)) {
    return s;
  }
  storage = utf8_lossy(s);
  return storage;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t white_space_len_front(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) {
    return 1;
  }
  if (s.size() >= 2 && b0 == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  // The remaining white space lies between U+1680 and U+3000, whose lead bytes are E1 to E3. The
  // length check proves the next two bytes are continuation bytes before they are combined.
  if (s.size() >= 3 && b0 >= 0xE1 && b0 <= 0xE3 && utf8_sequence_len(s, 0) == 3) {
    const char32_t cp = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                        (static_cast<unsigned char>(s[2]) & 0x3F);
    if (is_white_space(cp)) {
      return 3;
    }
  }
  return 0;
}

std::size_t white_space_len_back(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  // Every white space of more than one byte ends in a continuation byte.
  if (const auto last = static_cast<unsigned char>(s.back()); last < 0x80) {
    return is_white_space(last) ? 1 : 0;
  }
  for (std::size_t len = 2; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    // The tail must begin at a character and be white space over its whole length. For a space
    // followed by a stray 80, the front test returns 1 rather than 2, so nothing is trimmed.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80 &&
        white_space_len_front(tail) == len) {
      return len;
    }
  }
  return 0;
}

std::string_view trim_white_space_start(std::string_view s) {
  while (const std::size_t n = white_space_len_front(s)) {
    s.remove_prefix(n);
  }
  return s;
}

std::string_view trim_white_space(std::string_view s) {
  // Most texts start and end with a visible ASCII byte: nothing to trim.
  if (!s.empty() && ascii_above_space(s.front()) && ascii_above_space(s.back())) {
    return s;
  }
  s = trim_white_space_start(s);
  while (const std::size_t n = white_space_len_back(s)) {
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(kSpace);
  // Blank input leaves here, so find_last_not_of below has a byte to find.
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

// Reads n bytes from both pointers without looking for a terminator, which is why ascii_iequals
// compares the sizes first.
bool ascii_iequals_same_size(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace tallowby::core
