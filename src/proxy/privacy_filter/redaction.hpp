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

// How a detector runs its pattern: over the parts of the text where a match can be (found by a
// cheap pass), or over the whole text. Both give the same findings; the whole text is the
// reference the differential tests compare with.
enum class ScanMode : std::uint8_t { Windows, WholeText };

struct RedactionMasks {
  std::array<std::string_view, 6> text;
  std::string_view operator[](RedactionKind k) const { return text[static_cast<std::size_t>(k)]; }
};

// "zh-TW", "zh", "ja" and "tr" (exact, case-sensitive) have their own masks; every other code
// gets the English ones.
RedactionMasks masks_for_language(std::string_view language);

}  // namespace tallowby::proxy::privacy_filter
