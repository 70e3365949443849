#pragma once
// UTF-8 checks and conversions and Unicode white space, shared by every reader and writer of
// text: one validator, one encoder, one trimming rule.

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowby::core {

// Offset of the first byte that does not start or continue a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF are ill-formed), or npos.
std::size_t first_invalid_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) {
  return first_invalid_utf8(s) == std::string_view::npos;
}
// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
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

// ASCII letters folded to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// Equal after folding ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tallowby::core
