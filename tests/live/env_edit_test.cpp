/*
 * Feeds small dotenv texts and an EnvPatch to patch_env_text and compares the returned text byte
 * for byte, so line endings, comments and quoting are part of what is pinned down. A patch
 * combines sets, a clear predicate, plain removes and removes that depend on the current value;
 * the cases show a set key winning over a clear or a remove of the same key. Refused input comes
 * back as a LiveError carrying the path that was passed in. No file is read or written here, the
 * path is only a label.
 */
#include "live/env_edit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowby::live {
namespace {

// The order of the pairs matters: keys the text does not hold yet are appended in this order.
EnvPatch sets(std::vector<std::pair<std::string, std::string>> kv) {
  EnvPatch p;
  p.sets = std::move(kv);
  return p;
}

TEST(EnvEdit, PatchTable) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    EnvPatch patch;
    std::string expected;
  };
  // The predicate accepts KEY too, so KEY stays in the result only because it is also set.
  EnvPatch clear_all = sets({{"KEY", "new"}});
  clear_all.clear = [](std::string_view) { return true; };

  // A is both set and removed. The set wins, so A=0 becomes A=1 in place while B and C go.
  EnvPatch removes = sets({{"A", "1"}});
  removes.removes = {"A", "B", "C"};

  EnvPatch if_equal;
  if_equal.remove_if_equal.push_back({"KEY", {"sk"}});

  // Expected texts are exact. For example "A=1" has no final line break, so setting A to 2 and
  // appending B gives "A=2\nB=3": a break is put between the lines but none is added at the end.
  const Case cases[] = {
      {"missing file", std::nullopt, sets({{"K", "v"}}), "K=v\n"},
      {"empty file", "", sets({{"K", "v"}}), "K=v\n"},
      {"CRLF kept on every line including appended", "A=1\r\n# c\r\n", sets({{"B", "2"}}),
       "A=1\r\n# c\r\nB=2\r\n"},
      {"no final line break stays without one", "A=1", sets({{"A", "2"}, {"B", "3"}}), "A=2\nB=3"},
      {"second assignment of a set key is dropped", "K=1\nX=0\nK=2\n", sets({{"K", "9"}}),
       "K=9\nX=0\n"},
      {"export prefix survives a rewrite, other decoration does not",
       "  export K = \"old\" # note\n", sets({{"K", "new"}}), "export K=new\n"},
      {"a line that already holds the value keeps its quotes and comment",
       "export K = \"new\" # note\nJ=1 # j\n", sets({{"K", "new"}, {"J", "1"}}),
       "export K = \"new\" # note\nJ=1 # j\n"},
      {"commented assignment is untouched and the key appended", "# K=old\n", sets({{"K", "new"}}),
       "# K=old\nK=new\n"},
      {"keys with a dash or a dot are not assignments", "MY-KEY=1\nmy.key=2\n",
       [] {
         // This predicate would clear any assignment, so the two lines survive only because their
         // names do not count as keys.
         EnvPatch p;
         p.clear = [](std::string_view) { return true; };
         return p;
       }(),
       "MY-KEY=1\nmy.key=2\n"},
      {"clear with a set leaves comments, blanks and the set line", "# head\nA=1\n\nKEY=old\nB=2\n",
       clear_all, "# head\n\nKEY=new\n"},
      {"removes skip set keys", "A=0\nB=1\nC=2\nD=3\n", removes, "A=1\nD=3\n"},
      {"remove_if_equal matches bare and quoted values only",
       "KEY=sk\nKEY=\"sk\"\nKEY='sk'\nKEY=\"sk\nKEY=other\n", if_equal, "KEY=\"sk\nKEY=other\n"},
      {"removing every line leaves an empty text", "A=1\n",
       [] {
         EnvPatch p;
         p.removes = {"A"};
         return p;
       }(),
       ""},
      {"lone line feed is a text with no lines", "\n", sets({{"A", "1"}}), "A=1\n"},
      {"values are written as given", "", sets({{"URL", "http://h/?a=b#c"}}),
       "URL=http://h/?a=b#c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent optional stands for a missing file and an empty string for an existing empty one;
    // both must be accepted.
    auto out = patch_env_text(c.patch, ".env",
                              c.input ? std::optional<std::string_view>(*c.input) : std::nullopt);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(EnvEdit, RefusesValuesAndKeysThatWouldAddVariables) {
  // A line break in a value or key would start a new line, and "=" in a key would move the split
  // between name and value. The explicit length 3 keeps the NUL byte inside the string.
  const std::pair<std::string, std::string> bad[] = {
      {"K", "x\nEVIL=1"}, {"K", "x\rEVIL=1"}, {"K", std::string("x\0y", 3)},
      {"K\nEVIL", "1"},   {"K=V", "1"},       {"", "1"},
  };
  for (const auto& kv : bad) {
    SCOPED_TRACE(kv.first);
    auto out = patch_env_text(sets({kv}), "/home/u/.env", std::string_view("A=1\n"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, LiveError::Kind::Io);
    EXPECT_EQ(out.error().path, "/home/u/.env");
  }
}

TEST(EnvEdit, InvalidUtf8IsAParseErrorAtTheByte) {
  // Columns count characters, not bytes: B, = and é are columns 1 to 3, so the stray \xC3 is
  // column 4 although é takes two bytes.
  auto out = patch_env_text(sets({{"A", "1"}}), ".env", std::string_view("A=1\nB=é\xC3("));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().debug(),
            R"(Parse { path: ".env", line: 2, column: 4, message: "不是 UTF-8 文本" })");
}

}  // namespace
}  // namespace tallowby::live

namespace tallowby::live {
namespace {

// Removing the assignments of one key that still hold a stale value: the value is the text
// after the first "=", trimmed, with one pair of matching quotes taken off.
TEST(EnvEdit, StaleAssignmentsOfTheKeyGo) {
  EnvPatch patch;
  patch.remove_if_equal.push_back({"KEY", {"abc"}});
  // The first four lines reduce to abc and go. Mismatched quotes are not a pair, and the doubled
  // quotes lose just one pair, leaving "abc" with quotes, so both lines stay.
  const std::string input =
      "KEY=abc\n"
      "KEY=\"abc\"\n"
      "KEY='abc'\n"
      "KEY=  abc  \n"
      "KEY=\"abc'\n"
      "KEY=\"\"abc\"\"\n"
      "OTHER=abc\n"
      "KEY=abcd\n";
  auto out = patch_env_text(patch, "/x/.env", input);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "KEY=\"abc'\nKEY=\"\"abc\"\"\nOTHER=abc\nKEY=abcd\n");
  EnvPatch none;
  // An empty list of stale values matches nothing, so the text comes back unchanged.
  none.remove_if_equal.push_back({"KEY", {}});
  EXPECT_EQ(patch_env_text(none, "/x/.env", input).value(), input);
}

}  // namespace
}  // namespace tallowby::live
