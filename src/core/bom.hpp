#pragma once
// The UTF-8 byte-order mark some editors put at the start of a text file.

#include <string>
#include <string_view>

namespace tallowby::core {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// `s` without one leading UTF-8 byte-order mark.
inline std::string_view strip_utf8_bom(std::string_view s) {
  return s.starts_with(kUtf8Bom) ? s.substr(kUtf8Bom.size()) : s;
}

// `s` without any number of leading UTF-8 byte-order marks.
inline std::string_view strip_utf8_boms(std::string_view s) {
  while (s.starts_with(kUtf8Bom)) {
    s.remove_prefix(kUtf8Bom.size());
  }
  return s;
}

// Removes one leading UTF-8 byte-order mark from `s` itself.
inline void erase_utf8_bom(std::string& s) {
  if (s.starts_with(kUtf8Bom)) {
    s.erase(0, kUtf8Bom.size());
  }
}

}  // namespace tallowby::core
