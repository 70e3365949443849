#pragma once
// The byte scans that the JSON reader and the JSON writers share: where a string's plain run
// ends, UTF-8 checks, the writers' own escapes undone, and key equality. Nothing here knows
// values or documents, so the reader (core/json_reader.hpp), the tree writer (core/json.cpp)
// and the converters' one-pass writer (proxy/converters/doc_writer.hpp) all stand on it.
// well_formed_utf8_text and unescape_own_escapes are compiled in core/json_reader.cpp.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tallowby::json {

// Bytes that end the plain run of a string: '"', '\\', control characters and
// every non-ASCII byte (which goes through UTF-8 validation).
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
  }
};
inline constexpr PlainTable kPlain;

// For eight bytes of text read as a little-endian word: a mask with the high bit set in the byte
// of the first '"', '\\', control character or non-ASCII byte (bytes after it may be marked
// too), zero when there is none. The eight-byte step of special_run_end below.
inline std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_q = (quote - kOnes) & ~quote;
  const std::uint64_t zero_b = (backslash - kOnes) & ~backslash;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return (zero_q | zero_b | control | w) & kHighs;
}
// Index of the first marked byte of a non-zero special_bytes() mask.
inline std::size_t first_special(std::uint64_t mask) {
  return static_cast<std::size_t>(__builtin_ctzll(mask)) >> 3;
}

#if defined(__SSE2__)
// The sixteen bytes at `p` as a 16-bit mask: bit i set when byte i is '"', '\\', a control
// character or non-ASCII. The block step of special_run_end and of the string loops that copy
// sixteen bytes at a time.
inline unsigned special_mask16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare: control characters and every byte from 0x80 (negative) are below ' '.
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
// special_mask16 for text known to be well-formed UTF-8: non-ASCII bytes are not marked.
inline unsigned escape_mask16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   control);
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
// Bit i set when byte i of the sixteen at `p` is non-ASCII.
inline unsigned high_mask16(const unsigned char* p) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Copies the sixteen bytes at `from` to `to` (both may be unaligned).
inline void copy16(char* to, const unsigned char* from) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}
#endif

// The first '"', '\\', control character or non-ASCII byte in [p, end), or `end`: sixteen
// bytes a step where SSE2 is there, then eight, then one by one. The string loops of the
// reader, the writers and the stream chunk reader all start here.
inline const unsigned char* special_run_end(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (const unsigned bits = special_mask16(p); bits != 0) {
      return p + __builtin_ctz(bits);
    }
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (const std::uint64_t special = special_bytes(w); special != 0) {
      return p + first_special(special);
    }
    p += 8;
  }
  while (p < end && kPlain.plain[*p]) {
    ++p;
  }
  return p;
}

// Length of the well-formed UTF-8 sequence at `p` (p < end, *p >= 0x80), 0 when it is
// ill-formed (core::utf8_sequence_len's rule: no overlong forms, no surrogates, nothing past
// U+10FFFF), checked inline: the reader and the writers share it on their hot paths.
[[gnu::always_inline]] inline std::size_t utf8_sequence_at(const unsigned char* p,
                                                           const unsigned char* end) {
  const unsigned char c = *p;
  const std::ptrdiff_t left = end - p;
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) {
    return 0;
  }
  if (c <= 0xDF) {
    return left >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (c <= 0xEF) {
    if (left < 3 || !cont(p[2])) {
      return 0;
    }
    // E0 would be overlong below A0; ED from A0 on would be a surrogate.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) {
      return 0;
    }
    // F0 would be overlong below 90; F4 from 90 on is past U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

// Whether [p, end) is well-formed UTF-8.
inline bool well_formed_utf8(const unsigned char* p, const unsigned char* end) {
  for (;;) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      if (const unsigned bits = high_mask16(p); bits != 0) {
        p += __builtin_ctz(bits);
        break;
      }
      p += 16;
    }
#endif
    while (p < end && *p < 0x80) {
      ++p;
    }
    if (p == end) {
      return true;
    }
    const std::size_t n = utf8_sequence_at(p, end);
    if (n == 0) {
      return false;
    }
    p += n;
  }
}

// well_formed_utf8 for a whole text, thirty-two bytes a step where the CPU has AVX2 (chosen when
// first called), else well_formed_utf8 itself. A reader told its text is well-formed reads its
// strings without checking them again.
bool well_formed_utf8_text(const unsigned char* p, const unsigned char* end);

// The text as read of a string whose escapes are all the writers' own (one-letter ones but \/,
// and \u00xx in lower case for the other control characters; see Spelling::AsRead), the string
// read already: its first min(most, size) unescaped bytes written at `out`, their count returned.
std::size_t unescape_own_escapes(std::string_view read, char* out, std::size_t most);

// Key equality with the first and last bytes looked at before the rest: most keys of one object
// that have the same length differ there, and the library compare is a call.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  return n == b.size() &&
         (n == 0 || (a[0] == b[0] && a[n - 1] == b[n - 1] && std::memcmp(a.data(), b.data(), n) == 0));
}

}  // namespace tallowby::json
