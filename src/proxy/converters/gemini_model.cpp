/*
 * Reads the major version out of a model id in place: it cuts the id after its last '/', compares
 * the prefix letter by letter, then adds up the digits that follow.
 */
#include "proxy/converters/gemini_model.hpp"

#include <cstdint>

namespace tallowby::proxy::converters {

bool is_gemini3_or_later_model(std::optional<std::string_view> model) {
  if (!model) {
    return false;
  }
  std::string_view id = *model;
  if (auto slash = id.rfind('/'); slash != std::string_view::npos) {
    id.remove_prefix(slash + 1);
  }
  constexpr std::string_view kPrefix = "gemini-";
  if (id.size() <= kPrefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = id[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kPrefix[i]) {
      return false;
    }
  }
  std::uint64_t major = 0;
  std::size_t digits = 0;
  for (std::size_t i = kPrefix.size(); i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
    major = major * 10 + static_cast<std::uint64_t>(id[i] - '0');
    // Checked after each digit, so the value fits 32 bits before the next multiplication and the
    // 64-bit sum cannot wrap, however long the digit run.
    if (major > UINT32_MAX) {
      return false;
    }
    ++digits;
  }
  return digits > 0 && major >= 3;
}

}  // namespace tallowby::proxy::converters
