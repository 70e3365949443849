/*
 * Checks the reading of .env text, from one line up to a whole file. A line yields a key and a
 * trimmed value, quotes are removed only by a separate call, and lines without a usable key are
 * skipped. The two whole-text readers treat a repeated key differently, which matters when
 * choosing between them.
 */
#include "core/env_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowby::env_text {
namespace {

TEST(EnvText, LineKeyTable) {
  struct Case {
    const char* line;
    std::optional<std::string_view> key;
  };
  // "export" is a prefix only when white space follows it, so "exportKEY=v" has the key exportKEY.
  const Case cases[] = {
      {"KEY=value", "KEY"},         {"  KEY = value ", "KEY"},   {"export KEY=value", "KEY"},
      {"\texport  KEY=v", "KEY"},  // spaces after the prefix belong to the trimmed key
      {"exportKEY=v", "exportKEY"}, {"KEY=a=b", "KEY"},          {"# KEY=value", std::nullopt},
      {"", std::nullopt},           {"just text", std::nullopt}, {"MY-KEY=1", std::nullopt},
      {"my.key=1", std::nullopt},   {"=value", std::nullopt},    {"KÉY=1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_line_key(c.line), c.key) << c.line;
  }
}

TEST(EnvText, ValueAndUnquote) {
  EXPECT_EQ(env_line_value("K=  spaced value  "), "spaced value");
  EXPECT_EQ(env_line_value("K="), "");
  EXPECT_EQ(env_line_value("no equals"), "");
  EXPECT_EQ(env_line_value("K=a=b"), "a=b");
  struct Case {
    const char* in;
    const char* out;
  };
  // Only a matching pair is removed. A single quote character stays, since it cannot both open and
  // close.
  const Case cases[] = {{"\"sk\"", "sk"}, {"'sk'", "sk"},   {"\"sk", "\"sk"}, {"\"", "\""},
                        {"\"\"", ""},     {"'a\"", "'a\""}, {"sk", "sk"},     {"\"a'", "\"a'"}};
  for (const auto& c : cases) {
    EXPECT_EQ(env_unquote(c.in), c.out) << c.in;
  }
}

TEST(EnvText, ParseKeepsFirstPositionAndLastValue) {
  // A is listed once, in its first place but with its later value 2; B keeps its quotes.
  const auto pairs = parse_env_text("A=1\r\n# c\nB='x'\nA=2\nbad line\nexport C = 3");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "2"}, {"B", "'x'"}, {"C", "3"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(parse_env_text("").empty());
}

TEST(EnvText, FindEnvFileValue) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Here the first of two equal keys wins, unlike in parse_env_text, and an empty value is told
  // apart from a missing key.
  const std::vector<Case> cases = {
      {"export    KEY   =   value  \n", "value"},
      {"KEY=a=b\n", "a=b"},
      {"KEY=\n", ""},
      {"exportKEY=x\n", std::nullopt},
      {"KEY=first\r\nKEY=second\n", "first"},
      {"KEY=\"quoted\" # note\n", "\"quoted\" # note"},
      {"# KEY=commented\n", std::nullopt},
      {"OTHER=1\nkey=2\n", std::nullopt},
      {"no equals here\nKEY=last", "last"},
  };
  for (const auto& c : cases) {
    auto got = find_env_file_value(c.text, "KEY");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.text;
  }
}

TEST(EnvText, SingleLineValueCheck) {
  EXPECT_TRUE(is_single_line_value("plain value with = and # and 'quotes'"));
  // Written into a file, this value would add a second line that sets B.
  EXPECT_FALSE(is_single_line_value("a\nB=evil"));
  EXPECT_FALSE(is_single_line_value("a\rB=evil"));
  // The explicit length carries the text past its zero byte, where a plain literal would end.
  EXPECT_FALSE(is_single_line_value(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace tallowby::env_text
