/*
 * Checks a JSONC reader that keeps the source text intact. Reading yields a tree whose nodes hold
 * the blanks and comments around each value, render joins them back into the same bytes, and
 * to_value reduces the tree to a plain json::Value. Tests with larger inputs read them from a
 * fixture folder, the others use inline text. Failures are checked by stage, since tokenizing and
 * parsing report separately, and by the start of their message.
 */
#include "core/jsonc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tallowby::jsonc {
namespace {

std::filesystem::path fixture_dir() {
  // Without the variable the fixtures are looked up relative to the working directory, so the test
  // must then be started from the folder that holds fixtures/jsonc.
  const char* src = std::getenv("TALLOWBY_SOURCE_DIR");
  return src != nullptr ? std::filesystem::path(src) / "tests/core/fixtures/jsonc"
                        : std::filesystem::path("fixtures/jsonc");
}

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps line endings as they are on disk; translated ones would defeat a
  // byte-for-byte comparison. A file that can't be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JsoncRoundTrip, FixtureCorpusRendersBackByteForByte) {
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    if (entry.path().filename().string().starts_with(".")) {
      continue;
    }
    ++seen;
    const std::string text = read_file(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    auto doc = verify_jsonc_round_trip(text);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(render(*doc), text);
  }
  // With no fixtures the loop body would not run and the test would pass without having checked
  // anything.
  EXPECT_GT(seen, 0u) << "fixture folder not found: " << fixture_dir();
}

TEST(JsoncRoundTrip, CommentsAndLeadingTextLandInTheirSlots) {
  const std::string text = read_file(fixture_dir() / "comments.jsonc");
  auto doc = verify_jsonc_round_trip(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->before, "/* 全局配置：由用户手写 */\n");
  EXPECT_EQ(doc->after, "\n// 结尾注释：好\n");
  const Node& root = doc->root;
  ASSERT_EQ(root.kind, NodeKind::Object);
  ASSERT_EQ(root.members.size(), 4u);
  // Text after an opening bracket belongs to the container, not to its first member. Text after a
  // value goes to after_value up to the comma or closing bracket, and text behind the comma goes
  // to after_comma.
  EXPECT_EQ(root.after_open, "\n  // 模型列表 — 注释以中文结尾\n  ");
  const Member& models = root.members[0];
  EXPECT_EQ(models.key.text, "models");
  ASSERT_EQ(models.value.elements.size(), 2u);
  EXPECT_EQ(*models.value.elements[0].after_comma, " // 第一个\n    ");
  EXPECT_EQ(models.value.elements[1].after_value, " /* 第二个 */\n  ");
  EXPECT_FALSE(models.value.elements[1].after_comma.has_value());
  // A member without a trailing comma in a non-trailing-comma object.
  EXPECT_FALSE(root.members[3].after_comma.has_value());
  EXPECT_EQ(root.members[3].after_value, "\n");
  // "{}" has an empty lead and no members; "[ ]" keeps its blank.
  EXPECT_EQ(root.members[2].value.after_open, "");
  EXPECT_TRUE(root.members[2].value.members.empty());
  EXPECT_EQ(root.members[3].value.after_open, " ");
}

TEST(JsoncRoundTrip, TrailingCommaIsKeptAsCommaText) {
  auto doc = verify_jsonc_round_trip("[1, 2,\n]");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->root.elements.size(), 2u);
  // The optional records whether a comma was there: "\n" means a comma followed by a line break,
  // while an absent value means no comma at all.
  EXPECT_EQ(doc->root.elements[1].after_comma, std::optional<std::string>("\n"));
  EXPECT_EQ(render(*doc), "[1, 2,\n]");
}

TEST(JsoncValues, Json5LiteralsBecomePlainValues) {
  const std::string text = read_file(fixture_dir() / "json5_features.json5");
  auto doc = verify_jsonc_round_trip(text);
  ASSERT_TRUE(doc);
  const json::Value v = to_value(doc->root);
  EXPECT_EQ(v["unquoted"], "single 'quoted' string");
  EXPECT_EQ(v["$dollar_key"], 31);
  EXPECT_EQ(v["single-key"], -171);
  EXPECT_TRUE(v["positive"].is_number_integer());
  EXPECT_EQ(v["positive"], 1);
  EXPECT_DOUBLE_EQ(v["leading"].get<double>(), 0.5);
  EXPECT_TRUE(v["trailing"].is_number_float());
  EXPECT_TRUE(std::isinf(v["inf"].get<double>()) && v["inf"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(v["ninf"].get<double>()) && v["ninf"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
  EXPECT_TRUE(v["null"].is_null());
  EXPECT_EQ(v["true"], false);
  // The explicit length keeps the zero byte at the end: seven bytes up to the line break, three
  // for 中, one for A and one for the zero make 12.
  EXPECT_EQ(v["escapes"], std::string("tab\tnl\n中A\0", 12));
  EXPECT_EQ(v["continued"], "line continued");
  EXPECT_EQ(v["list"], *json::parse("[1,2,3]"));
  EXPECT_EQ(v["obj"]["a"], 1);
}

TEST(JsoncValues, ScalarTable) {
  struct Case {
    const char* text;
    json::Value expected;
  };
  // The surrogate pair must join into one character: D83D and DE00 give U+1F600, four bytes in
  // UTF-8. The integer cases sit at both ends of the signed range and at the top of the unsigned
  // one.
  const Case cases[] = {
      {"0", 0},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"18446744073709551615", UINT64_MAX},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"'a\"b'", "a\"b"},
      {"\"\\/\"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = read(c.text);
    ASSERT_TRUE(doc) << doc.error().message;
    const json::Value v = to_value(doc->root);
    EXPECT_EQ(v, c.expected);
    // The type is compared as well as the value, so 1e3 has to come out as a float and not merely
    // as something equal to 1000.
    EXPECT_EQ(v.type(), c.expected.type());
  }
}

TEST(JsoncValues, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto doc = read(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(doc);
  const json::Value v = to_value(doc->root);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.begin().key(), "a");
  EXPECT_EQ(v["a"], 3);
  // Only the plain value merges repeated keys; the tree keeps all three members, as rendering the
  // source again needs them.
  EXPECT_EQ(doc->root.members.size(), 3u);
}

TEST(JsoncErrors, StageAndMessageTable) {
  struct Case {
    std::string text;
    ReadError::Stage stage;
    std::string_view message_start;
  };
  // Tokenizing faults win over parsing ones: the first text also lacks its closing brace, yet the
  // open comment is what gets reported. A bare word such as undefined is a valid token and fails
  // only where a value is expected.
  const Case cases[] = {
      {"{\"a\": 1 /* open", ReadError::Stage::Tokenize, "unterminated block comment"},
      {"{\"a\": \"open}", ReadError::Stage::Tokenize, "unterminated string"},
      {"{\"a\": \"x\ny\"}", ReadError::Stage::Tokenize, "unescaped line break in string"},
      {"{\"a\": 01}", ReadError::Stage::Tokenize, "invalid number"},
      {"{\"a\": 0x}", ReadError::Stage::Tokenize, "invalid number"},
      {"{\"a\": \"\\1\"}", ReadError::Stage::Tokenize, "invalid escape"},
      {"{\"a\": \"\\uD800\"}", ReadError::Stage::Tokenize, "lone surrogate"},
      {"{\"a\": #}", ReadError::Stage::Tokenize, "unexpected character `#`"},
      {std::string("{\"a\": \"\xFF\"}"), ReadError::Stage::Tokenize, "invalid UTF-8"},
      {"{\"a\" 1}", ReadError::Stage::Parse, "unexpected `1` where `:` was expected"},
      {"{\"a\": 1 \"b\": 2}", ReadError::Stage::Parse, "unexpected `\"b\"`"},
      {"[1,,2]", ReadError::Stage::Parse, "unexpected `,` where a value was expected"},
      {"{\"a\": undefined}", ReadError::Stage::Parse, "unexpected `undefined`"},
      {"{\"a\": 1", ReadError::Stage::Parse, "unexpected end of input"},
      {"{} {}", ReadError::Stage::Parse, "unexpected `{` after the document"},
      {"", ReadError::Stage::Parse, "unexpected end of input"},
      {"{[1]: 2}", ReadError::Stage::Parse, "unexpected `[` where a key was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = read(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().stage, c.stage);
    EXPECT_TRUE(doc.error().message.starts_with(c.message_start)) << doc.error().message;
    EXPECT_NE(doc.error().message.find(" at line "), std::string::npos);
  }
}

TEST(JsoncErrors, CheckedEntryPointNamesTheStage) {
  auto tok = verify_jsonc_round_trip("{/* x");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().kind, ErrorKind::Config);
  EXPECT_EQ(tok.error().text,
            "Failed to tokenize JSONC config: unterminated block comment at line 1 column 2");
  // On the second line the two blanks, the key, the colon and a blank fill columns 1 to 7, so the
  // brace is at column 8.
  auto parse = verify_jsonc_round_trip("{\n  \"a\": }");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().text,
            "Failed to parse round-trip JSONC config: unexpected `}` where a value was expected "
            "at line 2 column 8");
}

TEST(JsoncErrors, NestingBeyondTheLimitIsRefusedNotRecursed) {
  // A depth of 2 gives "[[]]", so depth equals the number of arrays open at once: 128 are accepted
  // and 129 refused.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read(nested(kMaxDepth)));
  auto deep = read(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().stage, ReadError::Stage::Parse);
  EXPECT_TRUE(deep.error().message.starts_with("nesting deeper than 128 levels"));
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(read(nested(200000)));
}

TEST(JsoncKeys, DecodeTable) {
  struct Case {
    Key key;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {{KeyKind::Identifier, "plain"}, "plain"},
      {{KeyKind::Identifier, "\\u0061b"}, "ab"},
      {{KeyKind::DoubleQuoted, "a\\\"b"}, "a\"b"},
      {{KeyKind::SingleQuoted, "it\\'s"}, "it's"},
      {{KeyKind::DoubleQuoted, "\\u004dcp"}, "Mcp"},
      {{KeyKind::Identifier, ""}, std::nullopt},
      {{KeyKind::DoubleQuoted, "bad\\u12"}, std::nullopt},
      {{KeyKind::DoubleQuoted, "a\"b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.text);
    auto d = decode_key(c.key);
    EXPECT_EQ(d.has_value(), c.decoded.has_value());
    // Compares the texts only when both exist; a mismatch in presence has already been reported
    // above, and reading an empty optional would be undefined.
    if (d && c.decoded) {
      EXPECT_EQ(*d, *c.decoded);
    }
  }
}

}  // namespace
}  // namespace tallowby::jsonc
