#pragma once
// The findings of the privacy filter's detectors and the mask texts that replace them, one set
// per interface language.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tallowby::proxy::privacy_filter {

// The order is the index into a mask set and the tie order of findings.
enum class RedactionKind : std::uint8_t { Email, Phone, IdCard, BankCard, Ip, Secret };

// One finding: byte offsets [start, end) on character boundaries.
struct RedactionSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  RedactionKind kind = RedactionKind::Secret;
  friend bool operator==(const RedactionSpan&, const RedactionSpan&) = default;
};
using Findings = std::vector<RedactionSpan>;

struct RedactionMasks {
  std::array<std::string_view, 6> text;
  std::string_view operator[](RedactionKind k) const { return text[static_cast<std::size_t>(k)]; }
};

// "zh-TW", "zh", "ja" and "tr" (exact, case-sensitive) have their own masks; every other code
// gets the English ones.
RedactionMasks masks_for_language(std::string_view language);

}  // namespace tallowby::proxy::privacy_filter
