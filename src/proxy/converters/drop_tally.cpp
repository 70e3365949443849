/*
 * Counts dropped kinds of input by name in a list searched from the front, and renders that list
 * as one warning's text.
 */
#include "proxy/converters/drop_tally.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace tallowby::proxy::converters {

void DropTally::add(std::string_view kind) {
  for (auto& [name, count] : kinds) {
    if (name == kind) {
      ++count;
      return;
    }
  }
  // The name is copied into the list, so the caller's view need not outlive this call.
  kinds.emplace_back(std::string(kind), 1);
}

std::string DropTally::summary() const {
  std::string out;
  for (const auto& [name, count] : kinds) {
    if (!out.empty()) {
      out.append(", ");
    }
    fmt::format_to(std::back_inserter(out), "{} x{}", name, count);
  }
  return out;
}

void DropTally::warn(std::string_view target, std::string_view tag) const {
  if (!kinds.empty()) {
    TLOG_WARN(target, "{} Dropped input the target format cannot carry: {}", tag, summary());
  }
}

}  // namespace tallowby::proxy::converters
