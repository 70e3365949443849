#pragma once
// A multi-keyword search (Aho–Corasick) that reports every occurrence of every keyword,
// overlapping ones included, comparing ASCII letters without regard to case. Used by the privacy
// filter to pick the secret rules whose keywords occur in a text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowby::core {

class KeywordAutomaton {
 public:
  // Fails for an empty keyword list, an empty keyword, or more states than the table holds.
  static std::expected<KeywordAutomaton, std::string> build(
      const std::vector<std::string>& keywords);

  // Calls `on_match(keyword_index, end_offset)` for every occurrence in text order (by end
  // offset; at one end, longer keywords first). The search stops when it returns false.
  template <class F>
  void search(std::string_view text, F&& on_match) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n < kTwoChainsFrom || longest_ > n / 4) {
      std::uint32_t row = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t entry = next_[row + byte_class_[bytes[i]]];
        row = entry & ~kHasOutput;
        if ((entry & kHasOutput) != 0 && !report(row, i + 1, on_match)) [[unlikely]] {
          return;
        }
      }
      return;
    }
    // Two halves at once: each step's next state waits for the previous one's table load, and
    // two independent chains let those loads overlap. The second chain starts a keyword's length
    // before the middle, so from the middle on its state is the one a single pass would have;
    // what it finds there waits until the first half is reported.
    const std::size_t mid = n / 2;
    std::size_t j = mid - (longest_ - 1);
    std::vector<std::pair<std::uint32_t, std::size_t>> later;  // (state row, end)
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    for (std::size_t i = 0; i < mid; ++i, ++j) {
      const std::uint32_t ea = next_[a + byte_class_[bytes[i]]];
      const std::uint32_t eb = next_[b + byte_class_[bytes[j]]];
      a = ea & ~kHasOutput;
      b = eb & ~kHasOutput;
      if (((ea | eb) & kHasOutput) != 0) [[unlikely]] {
        if ((ea & kHasOutput) != 0 && !report(a, i + 1, on_match)) {
          return;
        }
        if ((eb & kHasOutput) != 0 && j >= mid) {
          later.emplace_back(b, j + 1);
        }
      }
    }
    for (; j < n; ++j) {
      const std::uint32_t eb = next_[b + byte_class_[bytes[j]]];
      b = eb & ~kHasOutput;
      if ((eb & kHasOutput) != 0) [[unlikely]] {
        later.emplace_back(b, j + 1);
      }
    }
    for (const auto& [row, end] : later) {
      if (!report(row, end, on_match)) {
        return;
      }
    }
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Set in a transition whose target state reports keywords.
  static constexpr std::uint32_t kHasOutput = 1u << 31;
  // Bytes no keyword holds share class 0; an upper-case letter has its lower-case letter's
  // class. The table stays small enough for the cache.
  std::uint8_t byte_class_[256] = {};
  std::uint32_t classes_ = 1;
  // states x classes: the target's row (its state times `classes_`), with kHasOutput when the
  // target reports keywords; the search needs no other lookup per byte.
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> output_head_;  // per state: first output entry, or kNone
  std::vector<std::uint32_t> output_next_;  // per output entry: the next one, or kNone
  std::vector<std::uint32_t> output_keyword_;
  std::size_t longest_ = 0;  // the longest keyword, in bytes
  // Below this length one chain does.
  static constexpr std::size_t kTwoChainsFrom = 256;

  // The keywords ending in the state at `row`; false when `on_match` asked to stop.
  template <class F>
  bool report(std::uint32_t row, std::size_t end, F& on_match) const {
    for (std::uint32_t o = output_head_[row / classes_]; o != kNone; o = output_next_[o]) {
      if (!on_match(output_keyword_[o], end)) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace tallowby::core
