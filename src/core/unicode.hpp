#pragma once
// UTF-8 checks and conversions and Unicode white space, shared by every reader and writer of
// text: one validator, one encoder, one trimming rule.

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowby::core {

// Byte length of the well-formed UTF-8 sequence that starts at `i` (< s.size()), or 0 when the
// bytes there are ill-formed (overlong forms, surrogates and code points above U+10FFFF are).
std::size_t utf8_sequence_len(std::string_view s, std::size_t i);

// One character read from UTF-8 text. An ill-formed byte reads as itself: `code_point` is the
// byte's value, `len` is 1 and `valid` is false.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t len = 1;
  bool valid = true;
};
// The character that starts at `i` (< s.size()).
Utf8Char decode_utf8(std::string_view s, std::size_t i);

// Number of code points: the bytes that do not continue a multi-byte sequence.
std::size_t code_point_count(std::string_view s);

// Line and column of a byte offset, both counted from 1, the column in code points; an offset
// past the end counts as the end.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_column(std::string_view text, std::size_t offset);

// The end of the run of ASCII bytes that starts at `i` (read many bytes at a time): the first
// byte at or after `i` with its high bit set, or `s.size()`.
std::size_t ascii_run_end(std::string_view s, std::size_t i);
// Offset of the first byte that does not start or continue a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF are ill-formed), or npos.
std::size_t first_invalid_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) {
  return first_invalid_utf8(s) == std::string_view::npos;
}
// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// `s` itself when it is well-formed, else its `utf8_lossy` form kept in `storage`: for readers
// of other tools' lines, which mostly are well-formed and are then not copied.
std::string_view utf8_lossy_view(std::string_view s, std::string& storage);
// The first `n` characters of UTF-8 text, never cut inside one.
std::string first_chars(std::string_view s, std::size_t n);
// Appends the UTF-8 form of a code point below U+110000.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Byte length of the white-space character that starts / ends `s` (0 when there is none).
std::size_t white_space_len_front(std::string_view s);
std::size_t white_space_len_back(std::string_view s);
// `s` without leading / leading and trailing Unicode white space.
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space(std::string_view s);

// `s` without leading and trailing ASCII white space (blank, \t, \n, \r, \f, \v): the rule of
// the readers that follow the C library (numbers, keywords, blank checks).
std::string_view trim_ascii_space(std::string_view s);

// An ASCII byte above the space: neither white space nor the start or end of any (every
// white space is a control character, the space, or begins and ends with a non-ASCII byte).
inline bool ascii_above_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x80;
}

// ASCII letters folded to lower case; every other byte unchanged.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
// Equal after folding ASCII letters. The length test is inline: header lookups compare one
// name with many, and most differ in length.
bool ascii_iequals_same_size(const char* a, const char* b, std::size_t n);
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_iequals_same_size(a.data(), b.data(), a.size());
}

}  // namespace tallowby::core
