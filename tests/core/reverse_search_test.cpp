/*
 * Checks backward searches that share a cursor: each call starts at the last element not yet
 * visited, stops at the first one that answers, and leaves the cursor there for the next call. The
 * callbacks decide what counts as an answer, so repeated calls list every answer last first and
 * then give nullopt once the elements run out.
 */
#include "core/reverse_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::core {
namespace {

TEST(ReverseSearch, RestoreFailuresResumeAndVisitEveryElementOnceLastFirst) {
  struct Case {
    std::vector<std::size_t> written;
    std::vector<std::size_t> failing;
    std::vector<std::size_t> want_visits;
    std::vector<std::string> want_failures;
  };
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{0, 1, 2}, {}, {2, 1, 0}, {}},
      {{0, 1, 2}, {1}, {2, 1, 0}, {"restore 1"}},
      {{0, 2, 3}, {3, 0}, {3, 2, 0}, {"restore 3", "restore 0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> visits;
    // Records the index before deciding the outcome, so a failed restore counts as a visit too.
    const auto restore = [&](std::size_t i) -> Status {
      visits.push_back(i);
      if (std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end()) {
        return fail(AppError::message("restore " + std::to_string(i)));
      }
      return {};
    };
    EXPECT_EQ(restore_last_first(c.written, restore), c.want_failures);
    EXPECT_EQ(visits, c.want_visits);
  }
  // A lone call stops at the failure and leaves the earlier elements for the next one.
  const std::vector<std::size_t> written{0, 1, 2};
  auto cursor = reverse_cursor(written);
  std::vector<std::size_t> visits;
  const auto fail_at_2 = [&](std::size_t i) -> Status {
    visits.push_back(i);
    return i == 2 ? fail(AppError::message("two")) : Status{};
  };
  EXPECT_EQ(last_restore_failure(cursor, fail_at_2), "two");
  EXPECT_EQ(visits, std::vector<std::size_t>{2});
  // Resumes at 1 rather than retrying 2; 1 and 0 both succeed, so the cursor runs out without a
  // failure.
  EXPECT_EQ(last_restore_failure(cursor, fail_at_2), std::nullopt);
  EXPECT_EQ(visits, (std::vector<std::size_t>{2, 1, 0}));
}

TEST(ReverseSearch, UnconvertedIndexAndMeaningfulLineAreTheLastThatAnswer) {
  const std::vector<std::size_t> items{0, 1, 2, 3, 4};
  auto indices = reverse_cursor(items);
  const auto convert = [](std::size_t i) -> std::optional<int> {
    return i % 2 == 1 ? std::nullopt : std::optional<int>(0);  // 0 converts; odd ones do not
  };
  // 4 converts and is passed over, so 3 answers; the next call passes 2 and answers 1. The
  // converted value is 0, so a search testing the value instead of its presence would fail here.
  EXPECT_EQ(last_unconverted_item_index(indices, convert), 3u);
  EXPECT_EQ(last_unconverted_item_index(indices, convert), 1u);
  EXPECT_EQ(last_unconverted_item_index(indices, convert), std::nullopt);

  const std::vector<std::string_view> lines{"added 3 packages", "done", "", "  ---  ", "\x1b[0m"};
  auto cursor = reverse_cursor(lines);
  const auto clean = [](std::string_view line) -> std::optional<std::string> {
    std::string out;
    for (char c : line) {
      if (c != '\x1b' && c != '[' && c != ' ') {
        out += c;
      }
    }
    // "\x1b[0m" cleans to "0m", which holds a digit.
    for (char c : out) {
      // The cast matters because isalnum is undefined for negative char values.
      if (std::isalnum(static_cast<unsigned char>(c))) {
        return out;
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(last_meaningful_output_line(cursor, clean), "0m");
  // Passes over "---" and the empty line, since neither has a letter or digit.
  EXPECT_EQ(last_meaningful_output_line(cursor, clean), "done");
  // The answer is the cleaned text, not the original line, hence no spaces.
  EXPECT_EQ(last_meaningful_output_line(cursor, clean), "added3packages");
  EXPECT_EQ(last_meaningful_output_line(cursor, clean), std::nullopt);
}

}  // namespace
}  // namespace tallowby::core
