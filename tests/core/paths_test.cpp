#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"

namespace tallowby::core {
namespace {

using tallowby::testing::ScopedEnv;

TEST(Paths, HomeDirectoryPrefersTheTestHomeUnlessBlank) {
  struct Case {
    std::optional<std::string> test_home;
    std::optional<std::string> home;
    std::string expected;  // empty: the password database's entry
  };
  const Case cases[] = {
      {"/tmp/th", "/home/u", "/tmp/th"},    {"  ", "/home/u", "/home/u"},
      {"", "/home/u", "/home/u"},           {std::nullopt, "/home/u", "/home/u"},
      {"/tmp/th", std::nullopt, "/tmp/th"}, {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv test_home("TALLOWBY_TEST_HOME", c.test_home);
    ScopedEnv home("HOME", c.home);
    const auto got = get_home_dir();
    if (c.expected.empty()) {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace tallowby::core
