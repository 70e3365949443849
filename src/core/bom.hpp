#pragma once
// The UTF-8 byte-order mark some editors put at the start of a text file.

#include <string_view>

namespace tallowby::core {

// `s` without one leading UTF-8 byte-order mark.
inline std::string_view strip_utf8_bom(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

}  // namespace tallowby::core
