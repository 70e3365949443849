/*
 * Maps the case of UTF-8 text character by character and classifies letters and digits. map_chars
 * walks the text and hands each well-formed character to a lambda that appends the mapped form.
 * ASCII is handled without the C library; other characters go through its wide-character functions
 * under one shared locale, after the special mappings.
 */
#include "core/unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/unicode.hpp"

namespace tallowby::core {

namespace {

// Created on the first call and shared by later ones, so callers must not free it. The program's
// global locale is left unchanged.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l != nullptr ? l : ::newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return loc;
}

// Upper-case mappings longer than one character (the unconditional special casings whose
// result differs from the simple mapping).
struct SpecialUpper {
  char32_t from;
  const char* to;
};
constexpr SpecialUpper kSpecialUpper[] = {
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
};

// map either appends to out and returns true, or returns false to have the source bytes copied as
// they are.
template <class Map>
std::string map_chars(std::string_view s, Map&& map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += map(static_cast<char32_t>(b), out) ? std::string_view() : std::string_view(&s[i], 1);
      ++i;
      continue;
    }
    Utf8Char c = decode_utf8(s, i);
    if (!c.valid) {
      out += s[i];
    } else if (!map(c.code_point, out)) {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  return map_chars(s, [](char32_t c, std::string& out) {
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      return true;
    }
    if (c == 0x0130) {
      out += "i\u0307";
      return true;
    }
    append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale())));
    return true;
  });
}

std::string unicode_upper(std::string_view s) {
  return map_chars(s, [](char32_t c, std::string& out) {
    if (c < 0x80) {
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      return true;
    }
    // Searched first because towupper_l returns one character and could not turn U+FB03 into the
    // three letters FFI.
    for (const SpecialUpper& m : kSpecialUpper) {
      if (m.from == c) {
        out += m.to;
        return true;
      }
    }
    append_utf8(out, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8_locale())));
    return true;
  });
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    // Setting bit 0x20 folds A to Z onto a to z, so one range covers both cases.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  return ::iswalnum_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

}  // namespace tallowby::core
