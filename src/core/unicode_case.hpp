#pragma once
// Full Unicode case mappings of UTF-8 text, for the matchers that compare text the way the
// Unicode rules do (the privacy filter's keyword and placeholder tests).

#include <string>
#include <string_view>

namespace tallowby::core {

// Every character mapped by the C library's Unicode tables, plus the special mappings that
// change a character's length or reach ASCII letters (U+0130 to "i" + U+0307 when lowering;
// ß, the Latin ligatures and the like when upper-casing). Ill-formed bytes pass unchanged.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);
// A letter or a digit in the Unicode sense.
bool is_alphanumeric(char32_t c);

}  // namespace tallowby::core
