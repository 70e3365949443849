#pragma once
// Counts the kinds of input a conversion could not carry over, so that one Warn line per
// conversion names what was lost (kinds and counts, never content).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowby::proxy::converters {

struct DropTally {
  // Kinds in the order first met, each with its count.
  std::vector<std::pair<std::string, std::size_t>> kinds;

  void add(std::string_view kind);
  bool empty() const { return kinds.empty(); }
  // "document x2, search_result x1"
  std::string summary() const;
  // One Warn line "<tag> Dropped input the target format cannot carry: <summary>" when
  // anything was dropped.
  void warn(std::string_view target, std::string_view tag) const;
};

}  // namespace tallowby::proxy::converters
