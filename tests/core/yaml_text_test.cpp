#include "core/yaml_text.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "json_text.hpp"

namespace tallowby::yaml_text {
namespace {

TEST(YamlConversion, JsonRoundTripKeepsOrderKindsAndStrings) {
  const json::Value cases[] = {
      parse_json(R"({"zeta": 1, "alpha": {"m": [1, 2.5, "x"], "b": null}, "mid": true})"),
      parse_json(R"({"t": "true", "n": "null", "i": "42", "f": "1.5", "o": "0o17", "h": "0x1F",
           "inf": ".inf", "e": "", "tilde": "~", "cap": "TRUE", "yes": "yes"})"),
      parse_json(R"({"big": 18446744073709551615, "neg": -9223372036854775808, "float": 1.0})"),
      parse_json(R"({"multi": "line one\nline two", "ctl": "\u0001", "uni": "中文 ✓", "colon": "a: b"})"),
      parse_json(R"({"e": {}, "a": [], "nested": [[{}]]})"),
      parse_json("{}"),
      parse_json("[]"),
      parse_json(R"("just text")"),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(json::dump_compact(value));
    auto yaml = json_to_yaml_value(value);
    ASSERT_TRUE(yaml) << yaml.error().text;
    auto back = yaml_to_json_value(*yaml);
    ASSERT_TRUE(back) << back.error().text;
    // Exact equality: same key order and same number kinds.
    EXPECT_EQ(json::dump_compact(*back), json::dump_compact(value));
  }
}

TEST(YamlConversion, StringTrueStaysStringAndYamlBooleanBecomesBoolean) {
  auto yaml = json_to_yaml_value(parse_json(R"({"s": "true", "b": true})"));
  ASSERT_TRUE(yaml);
  EXPECT_EQ((*yaml)["s"].Tag(), "!");  // quoted scalar
  auto plain = load("s: 'true'\nb: true\nn: ~\ni: 0x10\nf: -.inf\nk: 1_000\n");
  ASSERT_TRUE(plain);
  auto v = yaml_to_json_value(*plain);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*v, parse_json(R"({"s": "true", "b": true, "n": null, "i": 16, "f": null, "k": "1_000"})"));
}

TEST(YamlConversion, EmittedStringsThatLookTypedAreQuoted) {
  YAML::Node n = YAML::Load(R"({a: "123", b: "false", c: "plain", d: 7})");
  auto text = emit(n);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a: \"123\"\nb: \"false\"\nc: plain\nd: 7");
}

TEST(YamlConversion, ValuesWithoutJsonFormFail) {
  const char* texts[] = {
      "a: !custom value",
      "? [1, 2]\n: x",
      "a: !!int not-a-number",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto node = load(t);
    ASSERT_TRUE(node) << node.error().text;
    auto v = yaml_to_json_value(*node);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::Config);
    EXPECT_TRUE(v.error().text.starts_with("Failed to convert YAML to JSON: ")) << v.error().text;
  }
}

TEST(YamlConversion, NestingBeyondTheLimitIsRefused) {
  json::Value deep = 1;
  for (int i = 0; i < kMaxDepth + 1; ++i) {
    deep = json::Value::array({deep});
  }
  auto y = json_to_yaml_value(deep);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().text, "Failed to convert JSON to YAML: nesting deeper than 128 levels");

  // A node that contains itself must not loop forever.
  YAML::Node cyclic(YAML::NodeType::Map);
  cyclic["self"] = cyclic;
  auto c = yaml_to_json_value(cyclic);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "Failed to serialize YAML value: nesting deeper than 128 levels");

  auto text = load(std::string(200, '[') + std::string(200, ']'));
  ASSERT_FALSE(text);
}

TEST(YamlConversion, StringsWithControlCharactersRoundTrip) {
  const json::Value cases[] = {
      parse_json(R"({"a": "\r", "b": 1})"),
      parse_json(R"({"a": "x\r"})"),
      parse_json(R"({"a": "\r\n", "b": "a\r\nb", "c": "\rlead"})"),
      parse_json(R"({"a": "\n", "b": "trail\n", "c": "\nlead", "d": "\n\n"})"),
      parse_json(R"({"a": "\ttab", "b": "tab\t", "c": " \t ", "d": "in\tside"})"),
      parse_json(R"({"a": "\u0000", "b": "\u001b[0m", "c": "\u007f", "d": "\u0085", "e": "x\u2028y"})"),
      parse_json(R"({"k\r": "v", "\n": "\t", "1\r": "true\r"})"),
      parse_json(R"(["\r", "x\r", "1\r", "null\n", "- \r"])"),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(json::dump_compact(value));
    auto yaml = json_to_yaml_value(value);
    ASSERT_TRUE(yaml) << yaml.error().text;
    auto text = emit(*yaml);
    ASSERT_TRUE(text) << text.error().text;
    auto reread = load(*text);
    ASSERT_TRUE(reread) << reread.error().text << "\n" << *text;
    auto back = yaml_to_json_value(*reread);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(json::dump_compact(*back), json::dump_compact(value)) << *text;
  }
  auto cr = json_to_yaml_value(parse_json(R"({"a": "\r", "b": 1})"));
  ASSERT_TRUE(cr);
  EXPECT_EQ(*emit(*cr), "a: \"\\r\"\nb: 1");
}

TEST(YamlText, IllFormedUtf8IsRefused) {
  const std::string texts[] = {
      "a: \xFF",
      "a: \"\xC0\xAF\"",       // overlong
      "\xED\xA0\x80: 1",       // a surrogate
      "a: [x, \xE6\xBC]",      // truncated
      "# \xFE comment\na: 1",  // even in a comment
      "a: \"\\ud800\"",        // an escaped lone surrogate
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    auto node = load(t);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind, ErrorKind::Config);
  }
  EXPECT_EQ(load("a: \xFF").error().text, "invalid UTF-8 at byte 3");
  EXPECT_TRUE(load("a: \"é漢😀 \\u00e9\""));
}

// Six levels of ten-fold aliases: 393 bytes that stand for a million scalars.
std::string alias_bomb(int levels) {
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) {
      text += (k ? ", *l" : "*l") + std::to_string(i - 1);
    }
    text += "]\n";
  }
  return text;
}

TEST(YamlConversion, AliasExpansionIsBounded) {
  auto bomb = load(alias_bomb(6));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().text, "more than 100000 nodes once aliases are expanded");

  // A few aliases are ordinary YAML and convert as expanded copies.
  auto small = load(alias_bomb(3));
  ASSERT_TRUE(small) << small.error().text;
  auto v = yaml_to_json_value(*small);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ((*v)["l2"][9][9][9], "lol");

  // Nodes shared in code, never read from text, are counted by the writer as well.
  std::vector<YAML::Node> levels(1, YAML::Node(YAML::NodeType::Sequence));
  for (int k = 0; k < 10; ++k) {
    levels[0].push_back("lol");
  }
  for (int i = 1; i < 5; ++i) {
    YAML::Node next(YAML::NodeType::Sequence);
    for (int k = 0; k < 10; ++k) {
      next.push_back(levels.back());
    }
    levels.push_back(next);
  }
  auto shared = yaml_to_json_value(levels.back());
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text,
            "Failed to serialize YAML value: more than 100000 nodes once aliases are expanded");
}

TEST(YamlText, PlainScalarTyping) {
  struct Case {
    const char* text;
    PlainType type;
  };
  const Case cases[] = {
      {"", PlainType::Null},      {"~", PlainType::Null},       {"NULL", PlainType::Null},
      {"True", PlainType::Bool},  {"yes", PlainType::String},   {"-12", PlainType::Int},
      {"0o17", PlainType::Int},   {"0x1f", PlainType::Int},     {"0o18", PlainType::String},
      {"1.", PlainType::Float},   {".5e3", PlainType::Float},   {"+.INF", PlainType::Float},
      {".NaN", PlainType::Float}, {"-.nan", PlainType::String}, {"1e", PlainType::String},
      {"1_0", PlainType::String}, {".", PlainType::String},     {"nulls", PlainType::String},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_plain(c.text), c.type) << c.text;
  }
}

}  // namespace
}  // namespace tallowby::yaml_text
