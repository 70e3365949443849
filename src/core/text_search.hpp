#pragma once
// Plain substring tests shared by the readers that recognise vendors, models and stream
// markers by the texts they contain.

#include <initializer_list>
#include <string_view>

namespace tallowby::core {

// True when any of the needles occurs in the haystack (byte comparison).
inline bool contains_any(std::string_view haystack,
                         std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (haystack.find(n) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::core
