// The multi-keyword search: every occurrence, overlapping ones included, ASCII case ignored.

#include "core/keyword_automaton.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

}  // namespace
}  // namespace tallowby::core
