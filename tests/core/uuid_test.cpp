// The two version-4 UUID makers: the secure one and the per-thread one for labels give the same
// text format, and the per-thread one does not repeat within a thread or across threads.

#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallowby::core {
namespace {

bool is_uuid_v4_text(const std::string& s) {
  if (s.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash != (c == '-')) {
      return false;
    }
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = s[19];
  return s[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

TEST(UuidTest, BothMakersGiveVersionFourTextAndNoRepeats) {
  const std::vector<std::pair<const char*, std::function<std::string()>>> makers = {
      {"secure", random_uuid_v4}, {"label", label_uuid_v4}};
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
      const std::string id = make();
      ASSERT_TRUE(is_uuid_v4_text(id)) << id;
      ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }
}

TEST(UuidTest, LabelMakerStreamsDifferPerThread) {
  // Each thread seeds its own generator: the first ids of several threads are all distinct.
  constexpr int kThreads = 8;
  std::vector<std::string> first(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&first, t] { first[t] = label_uuid_v4(); });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(),
            static_cast<std::size_t>(kThreads));
}

TEST(UuidTest, ParsesTheFourWrittenFormsAndNothingElse) {
  const UuidBytes expected = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  for (const char* form :
       {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
        "{123e4567-E89B-12d3-a456-426614174000}",
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_EQ(parse_uuid(form), expected) << form;
  }
  for (const char* bad :
       {"", "123e4567e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456-42661417400g",
        "{123e4567-e89b-12d3-a456-426614174000", "urn:uuid:123e4567e89b12d3a456426614174000",
        " 123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-4266141740"}) {
    EXPECT_EQ(parse_uuid(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tallowby::core
