#include "live/yaml_lines.hpp"

#include <gtest/gtest.h>

namespace tallowby::live {
namespace {

TEST(YamlLines, UnsupportedConstructsAreFoundOnlyOutsideQuotesAndComments) {
  struct Case {
    const char* line;
    bool refused;
  };
  const Case cases[] = {
      {"  base: &base", true},
      {"  model: *default", true},
      {"    <<: *base", true},
      {"  <<: {a: 1}", true},
      {"  key: !!js/function x", true},
      {"  - &item x", true},
      {"  list: [a, *b]", true},
      {"  map: {a: &x 1}", true},
      {"  key: \"*default\"", false},
      {"  key: '&base'", false},
      {"  key: 'it''s &x'", false},
      {"  key: \"a\\\" *b\"", false},
      {"  key: value # *alias &anchor !tag", false},
      {"# &comment", false},
      {"  url: http://x/*path&y=1", false},
      {"  key: a*b", false},
      {"  key: a!b", false},
      {"  cmd: x#y &z", false},
      {"  - plain", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_unsupported_yaml_construct(c.line), c.refused) << c.line;
  }
}

TEST(YamlLines, LineEndingsFollowTheFile) {
  EXPECT_EQ(detect_line_ending("a: 1\r\nb: 2\n"), "\r\n");
  EXPECT_EQ(detect_line_ending("a: 1\nb: 2\r\n"), "\n");
  EXPECT_EQ(detect_line_ending("a: 1"), "\n");
  EXPECT_EQ(with_line_ending("a:\n  b: 1\n", "\r\n"), "a:\r\n  b: 1\r\n");
  auto lines = split_lines_keep_ends("a\r\nb\nc");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a\r\n");
  EXPECT_EQ(strip_line_end(lines[0]), "a");
  EXPECT_EQ(lines[2], "c");
}

}  // namespace
}  // namespace tallowby::live
