/*
 * Checks how JSON values are written, compared, taken apart and looked up. Most tests build a
 * Value directly or through P, write it and compare the result with exact text. Others parse the
 * output back, or hold one route against another: the sorted writer against a sorted copy, and the
 * text in pieces against the whole text. The tests at the end cover releasing, equality,
 * descriptions for messages, path removal with pruning, and typed member reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_members.hpp"

namespace tallowby::json {
namespace {

// A text that fails to parse is recorded as a failure but doesn't stop the test, which goes on
// with a null Value. The error is read only when the expectation fails, which is when there is
// one.
Value P(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().display();
  return v.value_or(Value());
}

TEST(JsonWrite, FloatsUseShortestFormWithPointOnWholeNumbers) {
  // The table pins where plain notation gives way to an exponent: 1e15 is written out in full and
  // 1e16 is not; 1e-5 is written out as 0.00001 and 1e-6 is not.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_compact(Value(c.value)), c.text);
    EXPECT_EQ(format_float(c.value), c.text);
    // What is written reads back as the same number.
    auto back = parse(c.text);
    ASSERT_TRUE(back.has_value());
    // This is why whole numbers carry ".0": 1.0 written as "1" would read back as an integer. The
    // sign of -0.0 is held only by the text comparison above, since -0.0 == 0.0.
    EXPECT_TRUE(back->is_number_float());
    EXPECT_EQ(back->get<double>(), c.value);
  }
}

TEST(JsonWrite, NonFiniteFloatsAreNull) {
  const Value v = {{"a", std::numeric_limits<double>::quiet_NaN()},
                   {"b", std::numeric_limits<double>::infinity()},
                   {"c", -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(dump_compact(v), R"({"a":null,"b":null,"c":null})");
}

TEST(JsonWrite, StringsEscapeOnlyQuotesBackslashesAndControls) {
  const std::string raw = std::string("q\"b\\s/\b\f\n\r\t") + '\0' + "\x01\x1f\x7f é漢😀";
  EXPECT_EQ(dump_compact(Value(raw)),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f é漢😀\"");
  // Long runs take the word-at-a-time path; the escape at its end must survive.
  const std::string long_text = std::string(40, 'x') + "\"" + std::string(9, 'y');
  EXPECT_EQ(dump_compact(Value(long_text)),
            "\"" + std::string(40, 'x') + "\\\"" + std::string(9, 'y') + "\"");
  EXPECT_EQ(P(dump_compact(Value(raw))).get<std::string>(), raw);
}

TEST(JsonWrite, IllFormedUtf8IsReplacedSoTheTextReadsBack) {
  struct Case {
    std::string raw;
    std::string written;  // the string as it reads back
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Each offending byte gets its own U+FFFD: the two-byte overlong form gives two, the three-byte
  // surrogate three, and the two bytes of a cut character two.
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},                                        // overlong '/'
      {"\xED\xA0\x80", r + r + r},                                // a surrogate
      {"cut \xE6\xBC", "cut " + r + r},                           // truncated at the end
      {std::string(20, 'x') + "\x80", std::string(20, 'x') + r},  // after a long ASCII run
      {"ok é漢😀", "ok é漢😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    Value v = Value::object();
    // The same raw string serves as key and as array element, so one document shows that keys and
    // values are repaired alike. If they differed, the lookup by c.written below would miss.
    v[c.raw] = Value::array({c.raw});
    for (const std::string& text : {dump_compact(v), dump_pretty(v)}) {
      auto back = parse(text);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back->begin().key(), c.written);
      EXPECT_EQ((*back)[c.written][0].get<std::string>(), c.written);
    }
  }
}

TEST(JsonWrite, CompactAndPrettyForms) {
  const Value v = P(R"({"name":"x","n":[1,-2,3.5],"empty_o":{},"empty_a":[],)"
                    R"("nested":{"k":[{"z":null,"b":true}]}})");
  EXPECT_EQ(dump_compact(v), R"({"name":"x","n":[1,-2,3.5],"empty_o":{},"empty_a":[],)"
                             R"("nested":{"k":[{"z":null,"b":true}]}})");
  // Empty containers stay on one line in the pretty form, and the text ends without a newline.
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"n\": [\n"
            "    1,\n"
            "    -2,\n"
            "    3.5\n"
            "  ],\n"
            "  \"empty_o\": {},\n"
            "  \"empty_a\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      {\n"
            "        \"z\": null,\n"
            "        \"b\": true\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(Value::object()), "{}");
  EXPECT_EQ(dump_pretty(Value::array()), "[]");
  EXPECT_EQ(dump_pretty(Value("s")), "\"s\"");
  EXPECT_TRUE(equal(P(dump_pretty(v)), v));
}

TEST(JsonWrite, IntegersOfBothKinds) {
  // The two extremes show that each kind is printed with its own signedness: the largest unsigned
  // value must not come out as -1.
  EXPECT_EQ(dump_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(dump_compact(Value(7)), "7");
}

TEST(JsonSortKeys, OrdersByUtf8BytesRecursively) {
  // By bytes, "B" (42) comes before "a" (61), "a" before the longer "ab", and "é" (first byte C3)
  // after "z" (7A). The array keeps its element order, while the object inside it is sorted.
  const Value v = P(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2},3],"B":0,"ab":1,"é":1,"z":1})");
  const Value sorted = sort_keys(v);
  EXPECT_EQ(dump_compact(sorted),
            R"({"B":0,"a":[{"c":2,"d":1},3],"ab":1,"b":{"x":2,"y":1},"z":1,"é":1})");
  // The input keeps its order.
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_EQ(sort_keys(Value(1.5)), Value(1.5));
}

TEST(JsonSortKeys, SortedWriterMatchesTheSortedCopy) {
  // Objects above and below the writer's on-stack limit of sixteen members, nested in arrays and
  // objects, with non-ASCII keys and keys that are prefixes of others.
  Value wide = Value::object();
  // Keys go in from k40 down to k1, so the insertion order is far from the sorted one, which runs
  // k1, k10, k11 and so on by bytes. Every third member holds an unsorted object inside an array,
  // so the wide object also needs recursion.
  for (int i = 40; i > 0; --i) {
    wide["k" + std::to_string(i)] = i % 3 == 0 ? P(R"({"z":1,"y":[{"b":2,"a":1}]})") : Value(i);
  }
  const Value v = P(R"({"é":1,"e":{"ab":1,"a":2,"":3},"list":[{"q":1,"p":"x\n"},[],{}],"E":null})");
  for (const Value& value : {v, wide, Value::array({wide, v}), Value("plain"), Value(2.5)}) {
    EXPECT_EQ(dump_sorted(value), dump_compact(sort_keys(value)));
    // The in-place sort works on a copy, because value is still needed in its original order for
    // dump_sorted.
    Value in_place = value;
    sort_keys_in_place(in_place);
    EXPECT_EQ(dump_compact(in_place), dump_sorted(value));
  }
}

TEST(JsonWriter, LargeTextsDoNotKeepTheWritersOvershoot) {
  // 70,000 bytes of string: the doubling buffer ends at 128 KiB before the trim.
  const std::string text = dump_compact(Value(std::string(69998, 'x')));
  ASSERT_EQ(text.size(), 70000u);
  // The limit is 70,000 plus a quarter, or 87,500 bytes, so a buffer left at 131,072 would fail.
  EXPECT_LE(text.capacity(), text.size() + text.size() / 4);
}

// The pieces join to the compact text, whatever the piece size: a long string is cut between
// characters, never inside one, and one with ill-formed UTF-8 comes whole, replaced as always.
TEST(JsonWriter, CompactTextInPiecesJoinsToTheCompactText) {
  Value doc = Value::object();
  doc["empty"] = Value::object();
  doc["list"] = Value::array({1, -2, 1.5, nullptr, true, Value::array(), "\"q\"\n"});
  std::string long_text;
  for (int i = 0; i < 300; ++i) {
    // Each round adds 9 raw bytes but 15 written ones, since the control byte becomes six
    // characters and the quote two. The 300 rounds thus write 4,500 bytes, mixing one-, two- and
    // three-byte characters with escapes at every offset a cut might fall on.
    long_text += "ab\xC3\xA9\xE2\x82\xAC\x01\"";  // é, €, a control byte, a quote
  }
  doc["long"] = long_text;
  doc["bad"] = std::string(200, 'x') + "\xFF" + std::string(200, 'y');
  doc["nested"] = {{"a", {{"b", Value::array({"c"})}}}};
  const std::string whole = dump_compact(doc);
  // Sizes 1 and 7 are smaller than some single characters or escapes, while 1 << 20 exceeds the
  // whole text.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
    std::string joined;
    std::size_t pieces = 0;
    write_compact_in_pieces(doc, piece, [&](std::string_view p) {
      EXPECT_FALSE(p.empty());
      joined += p;
      ++pieces;
    });
    EXPECT_EQ(joined, whole) << piece;
    // Holds in both directions: a text longer than the piece size must arrive in several calls,
    // and one that fits must arrive in a single call.
    EXPECT_EQ(pieces > 1, piece < whole.size()) << piece;
  }
  std::string scalar;
  write_compact_in_pieces(Value("x"), 16, [&](std::string_view p) { scalar += p; });
  EXPECT_EQ(scalar, "\"x\"");
}

TEST(JsonRelease, EmptiesNestedValuesToNull) {
  Value doc = {{"a", Value::array({1, Value::array({2, {{"b", "c"}}}), "d"})}, {"e", "f"}};
  release(doc);
  EXPECT_TRUE(doc.is_null());
  Value scalar = "text";
  release(scalar);
  EXPECT_TRUE(scalar.is_null());
}

TEST(JsonEqual, IgnoresKeyOrderButNotNumberKind) {
  // Objects of different size appear in both orders, since a check that walks only the members of
  // the smaller one would find them all. The pair of -1 and the largest unsigned value shares the
  // same 64 bits, so comparing bits without the sign would call them equal.
  const struct {
    Value a;
    Value b;
    bool same;
  } cases[] = {
      {P(R"({"a":1,"b":[1,{"x":null,"y":"s"}]})"), P(R"({"b":[1,{"y":"s","x":null}],"a":1})"),
       true},
      {P("1"), P("1.0"), false},
      {P("1.0"), P("1e0"), true},
      {P("[1,2]"), P("[2,1]"), false},
      {P(R"({"a":1})"), P(R"({"a":1,"b":2})"), false},
      {P(R"({"a":1,"b":2})"), P(R"({"a":1})"), false},
      {P(R"({"a":1})"), P(R"({"b":1})"), false},
      {P("null"), P("false"), false},
      {P("\"1\""), P("1"), false},
      // Signed and unsigned holders of the same integer are equal.
      {Value(5), P("5"), true},
      {Value(-1), P("-1"), true},
      {Value(-1), Value(std::numeric_limits<std::uint64_t>::max()), false},
      {Value(static_cast<std::int64_t>(-5)), Value(static_cast<std::uint64_t>(5)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_compact(c.a) + " vs " + dump_compact(c.b));
    // Equality is checked both ways round, because a one-sided member walk could give different
    // answers for the two orders.
    EXPECT_EQ(equal(c.a, c.b), c.same);
    EXPECT_EQ(equal(c.b, c.a), c.same);
  }
}

TEST(JsonDescribeFound, NamesWhatWasFound) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {P("5"), "integer `5`"},
      {P("-5"), "integer `-5`"},
      {P("1.0"), "floating point `1.0`"},
      {P("1e20"), "floating point `1e20`"},
      {P("-0.25"), "floating point `-0.25`"},
      {Value("x"), "string \"x\""},
      {Value(std::string("a\"b\\c\n\t\r") + '\0' + "\x01\x7f"),
       R"(string "a\"b\\c\n\t\r\0\u{1}\u{7f}")"},
      {Value("é漢 'q'"), "string \"é漢 'q'\""},
      {Value("\xC2\x85"), R"(string "\u{85}")"},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_found(c.value), c.text);
  }
}

struct RemoveCase {
  const char* doc;
  std::vector<std::string> path;
  const char* after;
  // The expected return value: true just where the document ends up as an empty object, whether or
  // not anything was removed. An empty array gives false.
  bool empty;
};

TEST(JsonRemovePath, RemovesAndPrunesEmptiedObjects) {
  const std::vector<std::string> ctx = {"config", "properties", "contextWindow"};
  // Pruning climbs from the removed member. In the case with m and n, removing contextWindow
  // empties properties, removing that empties config, and removing config moves n into first
  // place, giving {"n":2,"m":1}. A path that meets an array or a scalar changes nothing.
  const RemoveCase cases[] = {
      // The last member moves into the removed member's position.
      {R"({"a":1,"b":2,"c":3})", {"a"}, R"({"c":3,"b":2})", false},
      {R"({"a":1,"b":2,"c":3})", {"b"}, R"({"a":1,"c":3})", false},
      {R"({"a":1,"b":2,"c":3})", {"c"}, R"({"a":1,"b":2})", false},
      {R"({"a":1})", {"missing"}, R"({"a":1})", false},
      {R"({"config":{"properties":{"contextWindow":1}}})", ctx, "{}", true},
      {R"({"config":{"properties":{"contextWindow":1},"x":1}})", ctx, R"({"config":{"x":1}})",
       false},
      {R"({"config":{"properties":{"contextWindow":1,"y":2}}})", ctx,
       R"({"config":{"properties":{"y":2}}})", false},
      // An empty object met on the path goes even though the rest never existed.
      {R"({"config":{}})", ctx, "{}", true},
      {R"({"config":{},"k":1})", ctx, R"({"k":1})", false},
      {R"({"config":{"other":1}})", ctx, R"({"config":{"other":1}})", false},
      // A pruned inner member also moves the last member into its place.
      {R"({"config":{"properties":{"contextWindow":1}},"m":1,"n":2})", ctx, R"({"n":2,"m":1})",
       false},
      {R"({"config":5})", ctx, R"({"config":5})", false},
      {R"({"config":[{"properties":{}}]})", ctx, R"({"config":[{"properties":{}}]})", false},
      {"[1,2]", {"a"}, "[1,2]", false},
      {"\"s\"", {"a"}, "\"s\"", false},
      {"{}", {}, "{}", true},
      {R"({"a":1})", {}, R"({"a":1})", false},
      {"[]", {}, "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Value v = P(c.doc);
    EXPECT_EQ(remove_json_path(v, c.path), c.empty);
    EXPECT_EQ(dump_compact(v), c.after);
  }
}

TEST(JsonMembers, TypedReadsTreatTheWrongTypeAsAbsent) {
  const Value v = P(R"({"n":7,"neg":-3,"big":18446744073709551615,"top":9223372036854775807,)"
                    R"("over":9223372036854775808,"f":2.0,"s":"x","e":""})");
  // The limits lie at 2^63: "top" is 2^63 - 1 and fits both reads, "over" is 2^63 and fits only
  // the unsigned one. A float is refused by both even when whole, as 2.0 is, and an empty string
  // counts as absent.
  const struct {
    const char* key;
    std::optional<std::uint64_t> integer;
    std::optional<std::int64_t> signed_int;
    const char* text;  // find_nonempty_string, or null
  } cases[] = {
      {"n", 7, 7, nullptr},
      {"neg", std::nullopt, -3, nullptr},
      {"big", std::numeric_limits<std::uint64_t>::max(), std::nullopt, nullptr},
      {"top", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       nullptr},
      {"over", std::uint64_t{1} << 63, std::nullopt, nullptr},
      {"f", std::nullopt, std::nullopt, nullptr},
      {"s", std::nullopt, std::nullopt, "x"},
      {"e", std::nullopt, std::nullopt, nullptr},
      {"missing", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // The lookup result goes straight into the typed read, so a missing key arrives there as a
    // null pointer and must come out as no value.
    EXPECT_EQ(non_negative_integer(find_member(v, c.key)), c.integer) << c.key;
    EXPECT_EQ(signed_integer(find_member(v, c.key)), c.signed_int) << c.key;
    const std::string* s = find_nonempty_string(v, c.key);
    if (c.text == nullptr) {
      EXPECT_EQ(s, nullptr) << c.key;
    } else {
      ASSERT_NE(s, nullptr) << c.key;
      EXPECT_EQ(*s, c.text);
    }
  }
  // Built values hold non-negative integers signed as well.
  const Value signed_five(std::int64_t{5});
  EXPECT_EQ(non_negative_integer(&signed_five), 5u);
  EXPECT_EQ(non_negative_integer(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tallowby::json
