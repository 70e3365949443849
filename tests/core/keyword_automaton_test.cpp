// The multi-keyword search: every occurrence, overlapping ones included, ASCII case ignored.

#include "core/keyword_automaton.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace tallowby::core {
namespace {

using Hits = std::vector<std::pair<std::size_t, std::size_t>>;  // (keyword, end)

Hits all_hits(const KeywordAutomaton& a, std::string_view text) {
  Hits hits;
  a.search(text, [&](std::size_t k, std::size_t end) {
    hits.emplace_back(k, end);
    return true;
  });
  return hits;
}

TEST(KeywordAutomaton, ReportsOverlappingAndNestedOccurrences) {
  auto a = KeywordAutomaton::build({"he", "she", "his", "hers"});
  ASSERT_TRUE(a);
  // "ushers": she (end 4) and he (end 4, shorter second), hers (end 6).
  EXPECT_EQ(all_hits(*a, "ushers"), (Hits{{1, 4}, {0, 4}, {3, 6}}));
  auto b = KeywordAutomaton::build({"aa"});
  EXPECT_EQ(all_hits(*b, "aaaa"), (Hits{{0, 2}, {0, 3}, {0, 4}}));
}

TEST(KeywordAutomaton, FoldsAsciiCaseOnlyAndKeepsOtherBytes) {
  auto a = KeywordAutomaton::build({"Api_Key", "ключ"});
  ASSERT_TRUE(a);
  EXPECT_EQ(all_hits(*a, "x API_KEY y api_key"), (Hits{{0, 9}, {0, 19}}));
  EXPECT_EQ(all_hits(*a, "ключ"), (Hits{{1, 8}}));
  EXPECT_TRUE(all_hits(*a, "КЛЮЧ").empty());  // only ASCII letters fold
  EXPECT_TRUE(all_hits(*a, "api-key").empty());
}

TEST(KeywordAutomaton, StopsWhenTheCallbackSaysSo) {
  auto a = KeywordAutomaton::build({"a"});
  std::size_t calls = 0;
  a->search("aaaa", [&](std::size_t, std::size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2u);
}

TEST(KeywordAutomaton, RefusesEmptyInput) {
  EXPECT_FALSE(KeywordAutomaton::build({}));
  EXPECT_FALSE(KeywordAutomaton::build({"ok", ""}));
}

// Every occurrence by plain substring search, in the automaton's order.
Hits naive_hits(const std::vector<std::string>& keywords, std::string_view text) {
  const std::string lowered = ascii_lower(text);
  Hits hits;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const std::string key = ascii_lower(keywords[k]);
    if (std::find(keywords.begin(), keywords.begin() + static_cast<std::ptrdiff_t>(k),
                  keywords[k]) != keywords.begin() + static_cast<std::ptrdiff_t>(k)) {
      continue;  // a keyword given twice reports under its first index
    }
    for (std::size_t at = lowered.find(key); at != std::string::npos;
         at = lowered.find(key, at + 1)) {
      hits.emplace_back(k, at + key.size());
    }
  }
  std::ranges::stable_sort(hits, [&](const auto& x, const auto& y) {
    return x.second != y.second ? x.second < y.second
                                : keywords[x.first].size() > keywords[y.first].size();
  });
  return hits;
}

TEST(KeywordAutomaton, LongTextsGiveWhatAPlainSearchGives) {
  // Long texts are searched as two halves at once; occurrences across the middle, at both ends
  // and overlapping ones must all come out once, in order.
  const std::vector<std::string> keywords = {"ab", "bab", "Key", "ey", "abcabcabcabc", "c", "ab"};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text(std::uniform_int_distribution<std::size_t>(200, 2000)(rng), ' ');
    for (char& c : text) {
      c = "abcKkEeyY -"[std::uniform_int_distribution<int>(0, 10)(rng)];
    }
    auto a = KeywordAutomaton::build(keywords);
    ASSERT_TRUE(a);
    ASSERT_EQ(all_hits(*a, text), naive_hits(keywords, text)) << text;
  }
  auto a = KeywordAutomaton::build({"zz"});
  std::string text(1000, 'z');
  std::size_t calls = 0;
  a->search(text, [&](std::size_t, std::size_t end) {
    ++calls;
    return end < 900;  // stops in the second half too
  });
  EXPECT_EQ(calls, 899u);
}

}  // namespace
}  // namespace tallowby::core
