#include "core/utf8_error.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace tallowby::core {

std::string utf8_error_description(std::string_view s) {
  const std::size_t at = first_invalid_utf8(s);
  if (at == std::string_view::npos) {
    return {};
  }
  const auto lead = static_cast<unsigned char>(s[at]);
  std::size_t width = 0;
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    second_lo = lead == 0xE0 ? 0xA0 : 0x80;
    second_hi = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    second_lo = lead == 0xF0 ? 0x90 : 0x80;
    second_hi = lead == 0xF4 ? 0x8F : 0xBF;
  }
  // The bad run: the lead byte and the continuation bytes that still fit it.
  std::size_t run = 1;
  for (std::size_t k = 1; k < width; ++k) {
    if (at + k == s.size()) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    }
    const auto c = static_cast<unsigned char>(s[at + k]);
    const bool fits = k == 1 ? (c >= second_lo && c <= second_hi) : (c & 0xC0) == 0x80;
    if (!fits) {
      break;
    }
    ++run;
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", run, at);
}

}  // namespace tallowby::core
