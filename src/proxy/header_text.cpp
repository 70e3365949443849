#include "proxy/header_text.hpp"

#include <algorithm>

namespace tallowby::proxy {

bool is_printable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::optional<std::string> header_value_excerpt(std::string_view value) {
  if (!is_printable_header_value(value)) {
    return std::nullopt;
  }
  if (value.size() <= kHeaderExcerptChars) {
    return std::string(value);
  }
  std::string out(value.substr(0, kHeaderExcerptChars));
  out += "\u2026";
  return out;
}

}  // namespace tallowby::proxy
