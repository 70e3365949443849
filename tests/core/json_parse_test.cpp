/*
 * Checks the JSON reader behind parse and the writer behind dump_compact against fixed tables and
 * generated documents. Table rows run through parse, and the outcome is compared either as a value
 * type plus compact text, or as an error message with its line and column. Further tests build
 * text in code to reach the nesting limit, large objects with repeated keys, and strings with
 * special bytes at shifting offsets. One test depends on order: it parses complete and truncated
 * documents in turn, so leftovers from one would show up in the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::json {
namespace {

// One document that must parse. The compact text alone cannot tell an unsigned 1 from a signed 1,
// so the value type is stored and checked as well.
struct Accepted {
  std::string_view text;
  std::string_view compact;  // what dump_compact gives back
  Value::value_t type;
};

TEST(JsonParse, AcceptsDocumentsAndKeepsNumberKinds) {
  using T = Value::value_t;
  // The integer rows sit on the 64-bit edges: 18446744073709551615 is 2^64-1 and stays unsigned,
  // while one more becomes floating point. Likewise -9223372036854775808 is -2^63 and stays an
  // integer, while one less does not.
  const Accepted cases[] = {
      {"null", "null", T::null},
      {" \t\r\n true \n", "true", T::boolean},
      {"false", "false", T::boolean},
      {"0", "0", T::number_unsigned},
      {"18446744073709551615", "18446744073709551615", T::number_unsigned},
      {"-1", "-1", T::number_integer},
      {"-9223372036854775808", "-9223372036854775808", T::number_integer},
      // Fraction or exponent: floating point even when whole.
      {"1.0", "1.0", T::number_float},
      {"1e3", "1000.0", T::number_float},
      {"1E+2", "100.0", T::number_float},
      {"2.5e-3", "0.0025", T::number_float},
      // Integers beyond 64 bits become floating point.
      {"18446744073709551616", "1.8446744073709552e19", T::number_float},
      {"-9223372036854775809", "-9.223372036854776e18", T::number_float},
      {"123456789012345678901234567890", "1.2345678901234568e29", T::number_float},
      {"-0", "-0.0", T::number_float},
      // Far too small is zero; a zero with a huge exponent is zero.
      {"1e-400", "0.0", T::number_float},
      {"-1e-400", "-0.0", T::number_float},
      {"0e99999999999999", "0.0", T::number_float},
      {"0.1", "0.1", T::number_float},
      {R"("\u00e9\ud83d\ude00\n\/\\\"\b\f\r\t")", R"("é😀\n/\\\"\b\f\r\t")", T::string},
      {"\"raw é 漢字 😀\"", "\"raw é 漢字 😀\"", T::string},
      {R"("\u0000")", R"("\u0000")", T::string},
      {"[]", "[]", T::array},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]", T::array},
      {R"({"b":1,"a":{"c":[true,null]}})", R"({"b":1,"a":{"c":[true,null]}})", T::object},
      // A repeated key keeps its first position and its last value.
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})", T::object},
      {R"({"a":1,"a":{"x":[1]}})", R"({"a":{"x":[1]}})", T::object},
      {R"({"u\u0072l":1})", R"({"url":1})", T::object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse(c.text);
    // ASSERT leaves the test here, so the dereferences below never touch a failed result. The
    // streamed error is evaluated only when the assertion fails.
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(dump_compact(*v), c.compact);
  }
}

// One document that must fail. Lines count from 1. The column is the number of bytes read on that
// line, so it is the 1-based place of the offending byte, or the line's length at end of input. It
// is 0 when the last byte read was a newline.
struct Rejected {
  std::string_view text;
  // The bare message, without the position that display() appends.
  std::string_view message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonParse, RejectsMalformedTextWithMessageAndPosition) {
  const Rejected cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"\n", "EOF while parsing a value", 2, 0},
      {"x", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},  // a BOM is not white space
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"[fals]", "expected ident", 1, 6},
      {"1 2", "trailing characters", 1, 3},
      {"{\"a\":1}}", "trailing characters", 1, 8},
      // Arrays.
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[,1]", "expected value", 1, 2},
      // Objects.
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":}", "expected value", 1, 6},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      // Strings.
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\", "EOF while parsing a string", 1, 3},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xFF\"", "invalid unicode code point", 1, 3},
      {"\"\xC0\xAF\"", "invalid unicode code point", 1, 4},      // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},  // encoded surrogate
      {"\"\xE6\xBC\"", "invalid unicode code point", 1, 4},      // truncated sequence
      // Numbers.
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"[1e400]", "number out of range", 1, 6},
      {"-1.5e99999999999", "number out of range", 1, 16},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      // Lines and byte columns.
      {"[\n  1,\n  x\n]", "expected value", 3, 3},
      {"{\n  \"a\": tru\n}", "expected ident", 3, 0},
      {"[\"\xE6\xBC\xA2\", x]", "expected value", 1, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse(c.text);
    // error() is read only once the parse is known to have failed.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().line, c.line);
    EXPECT_EQ(v.error().column, c.column);
  }
}

TEST(JsonParse, ErrorDisplayCarriesPosition) {
  auto v = parse("{\n\"a\":1,}");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(), "trailing comma at line 2 column 7");
}

TEST(JsonParse, NestingIsLimitedTo127Levels) {
  const auto nested = [](int n, char open, char close) {
    return std::string(static_cast<std::size_t>(n), open) +
           std::string(static_cast<std::size_t>(n), close);
  };
  EXPECT_TRUE(parse(nested(kMaxDepth, '[', ']')).has_value());
  // The innermost object counts as a level too: 126 arrays plus one object make exactly 127.
  EXPECT_TRUE(
      parse(std::string(kMaxDepth - 1, '[') + "{}" + std::string(kMaxDepth - 1, ']')).has_value());
  const std::string too_deep[] = {
      nested(kMaxDepth + 1, '[', ']'),
      // 127 arrays holding an object: the object opens the 128th level.
      std::string(kMaxDepth, '[') + "{}" + std::string(kMaxDepth, ']'),
  };
  for (const auto& text : too_deep) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "recursion limit exceeded");
    // The error points at the bracket that opens the level beyond the limit. Both texts are a
    // single line of openers, so that is byte 128.
    EXPECT_EQ(v.error().column, static_cast<std::size_t>(kMaxDepth) + 1);
  }
  // Mixed objects and arrays count alike.
  std::string mixed;
  for (int i = 0; i < kMaxDepth; ++i) {
    mixed += (i % 2 == 0) ? "{\"k\":" : "[";
  }
  mixed += "1";
  // Closers are added from the innermost level outwards, with the same parity test as the openers,
  // so each bracket matches its partner.
  for (int i = kMaxDepth - 1; i >= 0; --i) {
    mixed += (i % 2 == 0) ? "}" : "]";
  }
  EXPECT_TRUE(parse(mixed).has_value());
}

TEST(JsonParse, LargeObjectsKeepDocumentOrderAndMergeRepeats) {
  // Enough keys to pass the point where lookups switch to hashing.
  std::string text = "{";
  std::string expected = "{";
  // Keys run downwards from k299 to k0 while values run upwards, so output sorted by key would not
  // match the expected text.
  for (int i = 0; i < 300; ++i) {
    const std::string member =
        (i ? "," : "") + std::string("\"k") + std::to_string(299 - i) + "\":" + std::to_string(i);
    text += member;
    // k296 is written at i == 3. It keeps that place in the expected text but carries the value of
    // the later repeat.
    expected += i == 3 ? ",\"k296\":\"again\"" : member;
  }
  // k10 first held 289 (299 - 10). It goes to null and back to 289, so the expected text needs no
  // change for it, yet a reader that kept the first repeat would fail.
  text += R"(,"k296":"again","k10":null,"k10":289})";
  expected += "}";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump_compact(*v), expected);
  // The text holds 303 members; the three repeats must not add entries.
  EXPECT_EQ(v->size(), 300u);
}

TEST(JsonParse, DocumentsReadOneAfterAnotherDoNotShareState) {
  // The reader keeps the room of its nesting levels from one document to the next; a document
  // that failed half-way must leave nothing behind for the next one.
  const struct {
    // Plain pointers rather than string views, so that null can mark a document that must fail.
    const char* text;
    const char* expected;  // compact form, or null when the text must fail
  } cases[] = {
      {R"([1,{"a":[2,3,{"b":1,)", nullptr},
      {R"([[4],{"c":5}])", R"([[4],{"c":5}])"},
      {R"({"x":[{"y":[{"z":[1,2,3]}]}],"w":"\u00e9\n"})",
       R"({"x":[{"y":[{"z":[1,2,3]}]}],"w":"é\n"})"},
      {R"({"k":[1,2,[3,4,[5,)", nullptr},
      {R"([])", R"([])"},
      {R"({"k":"v","k":"w"})", R"({"k":"w"})"},
      {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
  };
  // The second round puts the truncated first document after a complete one, and reruns the whole
  // list on whatever the first round left behind.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto v = parse(c.text);
      if (c.expected == nullptr) {
        EXPECT_FALSE(v.has_value()) << c.text;
      } else {
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
        EXPECT_EQ(dump_compact(*v), c.expected) << c.text;
      }
    }
  }
}

TEST(JsonParse, StringsRoundTripWithSpecialBytesAtEveryOffset) {
  // The scanners move sixteen, then eight bytes at a time; put each special byte
  // at every offset of runs around those widths and compare with nlohmann as an
  // oracle.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                  "é",  "漢", "😀"};
  for (const auto& special : specials) {
    // Length 40 covers two sixteen-byte steps and one of eight. Multi-byte characters also get to
    // straddle a step: a four-byte one inserted at offset 15 occupies bytes 15 to 18.
    for (std::size_t len = 0; len <= 40; ++len) {
      // The upper bound is inclusive so that the special byte also lands last, right before the
      // closing quote.
      for (std::size_t at = 0; at <= len; ++at) {
        std::string raw(len, 'a');
        raw.insert(at, special);
        const std::string text = dump_compact(Value(raw));
        auto back = parse(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(back->get<std::string>(), raw);
        // A round trip alone would pass if reader and writer shared the same mistake, so the
        // result is also compared with what nlohmann's own parser reads from the text.
        ASSERT_EQ(*back, Value::parse(text));
        // The writer's escapes are the usual ones: nlohmann's writer as the oracle.
        ASSERT_EQ(text, Value(raw).dump());
      }
    }
  }
}

}  // namespace
}  // namespace tallowby::json
