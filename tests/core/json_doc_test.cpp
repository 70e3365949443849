// The compact document against json::parse and json::dump_compact: for every text, the same
// failure at the same place, or the same value written to the same bytes.

#include "core/json_doc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/json_members.hpp"
#include "core/json_sink.hpp"
#include "core/unicode.hpp"
#include "test_source_dir.hpp"

namespace tallowby::json {
namespace {

// Both readers over `text`: equal failures, or equal compact texts and equal values. Text that
// is well-formed UTF-8 reads the same again when the document is told so.
void expect_same_reading(std::string_view text) {
  const auto tree = parse(text);
  const auto doc = Document::parse(text);
  ASSERT_EQ(tree.has_value(), doc.has_value());
  if (core::is_valid_utf8(text)) {
    const auto known = Document::parse(text, Document::KnownUtf8{});
    ASSERT_EQ(known.has_value(), doc.has_value());
    if (known) {
      EXPECT_EQ(dump_compact(known->root()), dump_compact(doc->root()));
    } else {
      EXPECT_EQ(known.error().message, doc.error().message);
      EXPECT_EQ(known.error().line, doc.error().line);
      EXPECT_EQ(known.error().column, doc.error().column);
    }
  }
  // Long strings kept as read change nothing the document answers.
  const auto as_read = Document::parse(text, Document::LongStringsAsRead{});
  ASSERT_EQ(as_read.has_value(), doc.has_value());
  if (as_read) {
    EXPECT_EQ(dump_compact(as_read->root()), dump_compact(doc->root()));
    std::string sorted_as_read;
    append_sorted(sorted_as_read, as_read->root());
    std::string sorted_doc;
    append_sorted(sorted_doc, doc->root());
    EXPECT_EQ(sorted_as_read, sorted_doc);
    EXPECT_EQ(to_value(as_read->root()), to_value(doc->root()));
  } else {
    EXPECT_EQ(as_read.error().message, doc.error().message);
    EXPECT_EQ(as_read.error().column, doc.error().column);
  }
  if (!tree) {
    EXPECT_EQ(doc.error().message, tree.error().message);
    EXPECT_EQ(doc.error().line, tree.error().line);
    EXPECT_EQ(doc.error().column, tree.error().column);
    return;
  }
  EXPECT_EQ(dump_compact(doc->root()), dump_compact(*tree));
  std::string sorted;
  append_sorted(sorted, doc->root());
  EXPECT_EQ(sorted, dump_sorted(*tree));
  const Value made = to_value(doc->root());
  EXPECT_TRUE(equal(made, *tree));
  EXPECT_EQ(dump_compact(made), dump_compact(*tree));
}

std::string nested(int n, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += open;
  }
  s += inner;
  for (int i = 0; i < n; ++i) {
    s += close;
  }
  return s;
}

std::string many_keys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    text += (i ? "," : "") + std::string("\"k") + std::to_string(n - 1 - i) + "\":" +
            std::to_string(i);
  }
  // Repeats of early, middle and late keys, past the point where look-ups hash.
  return text + R"(,"k3":"again","k10":null,"k10":{"x":[1]},"k0":[]})";
}

TEST(JsonDocument, ReadsAndWritesAsTheTreeDoes) {
  const std::string cases[] = {
      "null", " \t\r\n true \n", "false", "0", "18446744073709551615", "-1",
      "-9223372036854775808", "1.0", "1e3", "1E+2", "2.5e-3", "18446744073709551616",
      "-9223372036854775809", "123456789012345678901234567890", "-0", "1e-400", "-1e-400",
      "0e99999999999999", "0.1", "1e308", "5e-324",
      R"("\u00e9\ud83d\ude00\n\/\\\"\b\f\r\t")", "\"raw é 漢字 😀\"", R"("\u0000")",
      R"("\u001f\u007f")", R"("")", "[]", "{}", "[ 1 , [ ] , { } ]",
      R"({"b":1,"a":{"c":[true,null]}})", R"({"b":1,"a":2,"b":3})", R"({"a":1,"a":{"x":[1]}})",
      R"({"u\u0072l":1,"url":2})", R"({"":1,"":""})", R"({"a\nb":"x\ty","a\nb":[]})",
      R"([{"k":"v"},{"k":"\"w\""},"\\"])", many_keys(31), many_keys(32), many_keys(300),
      nested(kMaxDepth, "[", "", "]"), nested(kMaxDepth - 1, "[", "{}", "]"),
      nested(kMaxDepth, R"({"a":)", "1", "}"), nested(kMaxDepth, R"({"a\u0041":)", "\"\\n\"", "}"),
      // Failures.
      "", "   ", "\n", "x", "\xEF\xBB\xBF{}", "nul", "nulx", "[fals]", "1 2", "{\"a\":1}}", "[",
      "[1", "[1,", "[1,]", "[1 2]", "[,1]", "{", "{\"a\"", "{\"a\":", "{\"a\":1,", "{\"a\" 1}",
      "{\"a\":}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{1:2}", "{,}", "\"abc", "\"a\\", "\"\\x\"",
      "\"\\u12\"", "\"\\u12G4\"", "\"\\uDC00\"", "\"\\uD800\"", "\"\\uD800\\n\"",
      "\"\\uD800\\u0041\"", "\"\\uD800", "\"a\x01\"", "\"a\nb\"", "\"\xFF\"", "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xE6\xBC\"", "{\"\xFF\":1}", "{\"a\\q\":1}", "01", "-", "-a", "1.",
      "1.e5", "1e", "1e+", "1ex", "[1e400]", "-1.5e99999999999", "+1", ".5",
      "[\n  1,\n  x\n]", "{\n  \"a\": tru\n}", "[\"\xE6\xBC\xA2\", x]",
      nested(kMaxDepth + 1, "[", "", "]"), nested(kMaxDepth, "[", "{}", "]"),
      nested(kMaxDepth + 1, R"({"a":)", "1", "}"),
      // A repeated key whose later value fails.
      R"({"a":{"b":1},"a":{"b":})",
      // Ill-formed bytes beside an earlier or later failure, outside strings, in a string cut
      // by the end, and past the first few KiB of well-formed text.
      "[1,,\"\xFF\"]", "[\"\xFF\",,1]", "[\"ok\"] \xFF", "[\xC3\xA9]", "\"\xFF",
      "{\"a\":\"\xE6\xBC\xA2\",\"b\"\xFF:1}", "[\"\xE6\xBC\xA2\\n\",\"\xC0\"]",
      "[\"" + std::string(5000, 'a') + "\xE6\xBC\xA2\",\"" + std::string(40, 'b') + "\xE6\xBC\"]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    expect_same_reading(text);
  }
}

// Every value kind (plain integers at the edges of 64 bits, other numbers, literals, strings,
// containers, and pieces that are none of these) in every place a value stands: alone, first or
// later in an array or object, after white space or right after the bracket, colon or comma,
// before a bad separator, in containers that follow others at the same depth; whole and cut at
// every byte. `@` marks the value's places.
TEST(JsonDocument, ValuesInEveryPlaceReadAsTheTreeReadsThem) {
  const std::string_view values[] = {
      "0", "7", "-0", "-7", "01", "-01", "00", "0.5", "-0.5", "1e2", "1E2", "1e-2", "1.", "-",
      "--1", "-a", "1x", "1234567890123456789", "-1234567890123456789", "9999999999999999999",
      "12345678901234567890", "18446744073709551615", "18446744073709551616",
      "-9223372036854775807", "-9223372036854775808", "-9223372036854775809", "00000000000000000001",
      "true", "false", "null", "tru", "fals", "nul", "trux", "falsy", "nulL", "truee", "\"\"",
      "\"a\"", "\"\\n\"", "\"\xC3\xA9\"", "\"\xFF\"", "[]", "{}", "[ ]", "{ }", "[1]",
      "{\"a\":1}", "x", "]", "}", ",", ":",
  };
  const std::string_view frames[] = {
      "@", " @ ", "[@]", "[@,@]", "[ @ , @ ]", "[@ ,@]", "[@, @]", "[@\n,\t@]", "[@,]", "[,@]",
      "[@ @]", "[@,,@]", "[@;@]",
      "{\"k\":@}", "{\"k\":@,\"l\":@}", "{ \"k\" : @ , \"l\" : @ }", "{\"k\":@ ,\"l\":@}",
      "{\"k\":@, \"l\":@}", "{\"k\":@,}", "{\"k\":@ \"l\":@}", "{\"k\":@,\"k\":@}", "{\"k\"@}",
      "{\"k\":@;\"l\":@}", "{@:1}", "{\"k\\n\":@,\"k\\n\":\"\\t\",\"m\\t\":@}",
      // A container after an empty one at the same depth, whose first element or key the reader
      // takes after white space.
      "[[ ],[@ @]]", "[[ ],[@ ,@]]", "[{ },{\"k\":@ \"l\":@}]", "[{ },{\"k\":@ ,\"l\":@}]",
      "[{\"k\":@},[@],{},[],{\"k\":[@,{\"l\":@}]}]",
  };
  for (const std::string_view frame : frames) {
    for (const std::string_view value : values) {
      std::string text;
      for (const char c : frame) {
        if (c == '@') {
          text += value;
        } else {
          text += c;
        }
      }
      SCOPED_TRACE(text);
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        expect_same_reading(std::string_view(text).substr(0, cut));
      }
    }
  }
}

// Random documents (seeded): nested containers, objects large enough to hash their keys,
// repeated keys, escaped keys and strings, all kinds of numbers, compact or with white space
// between tokens; each whole, cut and with bytes replaced.
TEST(JsonDocument, GeneratedDocumentsReadAsTheTreeReadsThem) {
  std::mt19937 random(11);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::string_view keys[] = {"a", "b", "type", "text", "k\\n", "\\u0061", "x\xC3\xA9", ""};
  const std::string_view scalars[] = {
      "0",   "12", "-3", "4.5", "-6e7", "18446744073709551615", "-9223372036854775808", "true",
      "false", "null", "\"\"", "\"plain text\"", "\"line\\nbreak \\\"quoted\\\"\"",
      "\"\xE6\xBC\xA2\xE5\xAD\x97 \\u00e9\"", "\"0123456789abcdefghij\""};
  std::string text;
  bool spaced = false;
  const auto space = [&] {
    if (spaced && pick(2) == 0) {
      text += " \n\t\r"[pick(4)];
    }
  };
  std::function<void(int)> value = [&](int depth) {
    space();
    const std::size_t kind = depth > 4 ? 2 : pick(5);
    if (kind == 0) {
      text += '[';
      for (std::size_t i = 0, n = pick(5); i < n; ++i) {
        if (i) {
          space();
          text += ',';
        }
        value(depth + 1);
      }
      space();
      text += ']';
    } else if (kind == 1) {
      text += '{';
      const std::size_t n = pick(8) == 0 ? 30 + pick(10) : pick(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) {
          space();
          text += ',';
        }
        space();
        text += '"';
        text += n > 8 ? "m" + std::to_string(pick(n)) : std::string(keys[pick(std::size(keys))]);
        text += '"';
        space();
        text += ':';
        value(depth + 1);
      }
      space();
      text += '}';
    } else {
      text += scalars[pick(std::size(scalars))];
    }
    space();
  };
  constexpr std::string_view kBytes = "{}[],:\"\\ \n0-.eE\x01\xFFtfn";
  for (int round = 0; round < 300; ++round) {
    text.clear();
    spaced = round % 2 == 1;
    value(0);
    SCOPED_TRACE(text);
    expect_same_reading(text);
    for (std::size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 50) {
      expect_same_reading(std::string_view(text).substr(0, cut));
    }
    for (int k = 0; k < 20; ++k) {
      std::string mutated = text;
      mutated[pick(mutated.size())] = kBytes[pick(kBytes.size())];
      expect_same_reading(mutated);
    }
  }
}

// Escaped strings between containers, so that a string is written where the nodes read next are
// kept: with room to spare, with just enough and with too little left in the arena's block, and
// in documents read one after another and moved.
TEST(JsonDocument, EscapedStringsBesideContainersKeepTheirText) {
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 300; n += n < 40 ? 1 : 13) {
    const std::string run(n, 'a');
    std::string text = "[";
    for (int k = 0; k < 6; ++k) {
      text += k ? "," : "";
      text += "{\"s" + std::to_string(k) + "\":\"" + run + "\\n\\\"" + run.substr(0, n / 2) +
              "\",\"l\":[1,{\"t\":\"\\u00e9\\ud83d\\ude00" + run.substr(0, n / 3) +
              "\\t\"},\"x\"],\"k\\\\\":\"" + std::to_string(k) + "\\/\"}";
    }
    texts.push_back(text + "]");
  }
  std::vector<Document> docs;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    expect_same_reading(text);
    docs.push_back(*Document::parse(text));
  }
  std::vector<Document> moved = std::move(docs);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(dump_compact(moved[i].root()), dump_compact(*parse(texts[i])));
  }
}

std::vector<std::string> fixture_texts() {
  std::vector<std::string> texts;
  const auto dir =
      std::filesystem::path(tallowby::testing::source_dir()) / "tests/proxy/converters/fixtures";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      texts.push_back(s.str());
    }
  }
  return texts;
}

// The converters' fixtures whole, cut at every byte, and with bytes replaced at random (seeded)
// by bytes that matter to the reader.
TEST(JsonDocument, ConverterFixturesWholeCutAndMutatedReadAsTheTreeReadsThem) {
  const auto texts = fixture_texts();
  ASSERT_GT(texts.size(), 10u);
  std::mt19937 random(62);
  constexpr std::string_view kBytes = "{}[],:\"\\ \n0-.eEu\x01\xC3\xFFtfn";
  for (const auto& text : texts) {
    expect_same_reading(text);
    for (std::size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 400) {
      SCOPED_TRACE(cut);
      expect_same_reading(std::string_view(text).substr(0, cut));
    }
    for (int round = 0; round < 200; ++round) {
      std::string mutated = text;
      const int changes = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < changes; ++k) {
        mutated[random() % mutated.size()] = kBytes[random() % kBytes.size()];
      }
      SCOPED_TRACE(mutated);
      expect_same_reading(mutated);
    }
  }
}

// The writers' escaping, one byte at a time: '"', '\\' and control characters only.
std::string escaped_reference(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Strings are read and written sixteen bytes a step and in chunks of 4 KiB (a document's, from
// its first escape on, 32 bytes a step while 64 are left): every kind of byte that stops a plain
// run, placed at each offset around those edges, reads and writes as it would one byte at a time.
TEST(JsonDocument, StringsReadAndWrittenInBlocksAgreeWithByteByByteRules) {
  struct Piece {
    std::string_view raw;      // as it stands in the text
    std::string_view value;    // the string's bytes once read; empty with `failure`
    std::string_view failure;  // the reader's message, at the column after the closing quote
  };
  const Piece pieces[] = {
      {R"(\")", "\"", ""},
      {R"(\\)", "\\", ""},
      {R"(\/)", "/", ""},
      {R"(\n\t)", "\n\t", ""},
      {R"(\u0001)", "\x01", ""},
      {R"(\u00e9)", "\xC3\xA9", ""},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\xE6\xBC\xA2", "\xE6\xBC\xA2", ""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"\x7F", "\x7F", ""},
      {"\xE6\xBC\xA2\\n\xC3\xA9", "\xE6\xBC\xA2\n\xC3\xA9", ""},
      {"\xFF", "", "invalid unicode code point"},
      {"\xE6\xBC", "", "invalid unicode code point"},
      {"\xE6\xBC\\n", "", "invalid unicode code point"},
      {"\xED\xA0\x80", "", "invalid unicode code point"},
      {"\xF4\x90\x80\x80", "", "invalid unicode code point"},
      {"\\n\xC0\xAF", "", "invalid unicode code point"},
      // Runs of short escapes, which end and start blocks at every offset.
      {R"(\n\"\\\n\t\"x\"\n)", "\n\"\\\n\t\"x\"\n", ""},
      {R"(\\\\\\\\\\\\\\\\\\)", "\\\\\\\\\\\\\\\\\\", ""},
      {"\\n\xE6\xBC\xA2\\\"\xC3\xA9\\n", "\n\xE6\xBC\xA2\"\xC3\xA9\n", ""},
      {"\\n\\\"\xE6\xBC\\n", "", "invalid unicode code point"},
  };
  std::vector<std::size_t> offsets;
  // The last range is also around the length from which the rest of a long string is looked at
  // without being written, when long strings are kept as read (expect_same_reading).
  for (std::size_t n = 0; n <= 40; ++n) {
    offsets.push_back(n);
  }
  for (std::size_t n = 4060; n <= 4110; ++n) {
    offsets.push_back(n);
  }
  const std::string filler = ",\"" + std::string(80, 'c') + "\"]";
  // Escapes the reader refuses, at each offset of a block with more text after them.
  for (const std::string_view bad : {R"(\x)", R"(\u12)", R"(\ud800\n)", "\\\x01"}) {
    for (const std::size_t before : offsets) {
      SCOPED_TRACE(::testing::Message() << bad << " after " << before << " bytes");
      expect_same_reading("[\"\\n" + std::string(before, 'a') + std::string(bad) + "\"" + filler);
    }
  }
  for (const Piece& piece : pieces) {
    for (const std::size_t before : offsets) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        const std::string lead(before, 'a');
        const std::string tail(after, 'b');
        const std::string text = "\"" + lead + std::string(piece.raw) + tail + "\"";
        SCOPED_TRACE(::testing::Message() << piece.raw << " after " << before << " bytes, "
                                          << after << " before the end");
        // The same after an escape and before more text, closed, and cut by a control character.
        const std::string inner = "[\"\\n" + lead + std::string(piece.raw) + tail;
        expect_same_reading(inner + "\"" + filler);
        expect_same_reading(inner + "\x1F\"" + filler);
        const auto tree = parse(text);
        if (!piece.failure.empty()) {
          ASSERT_FALSE(tree.has_value());
          EXPECT_EQ(tree.error().message, piece.failure);
          EXPECT_EQ(tree.error().column, text.size());
          expect_same_reading(text);
          continue;
        }
        ASSERT_TRUE(tree.has_value()) << tree.error().display();
        const std::string value = lead + std::string(piece.value) + tail;
        EXPECT_EQ(tree->get_ref<const std::string&>(), value);
        EXPECT_EQ(dump_compact(*tree), escaped_reference(value));
        expect_same_reading(text);
        // Unclosed, and with a raw control character after the piece.
        const std::string open = text.substr(0, text.size() - 1);
        ASSERT_FALSE(parse(open).has_value());
        EXPECT_EQ(parse(open).error().message, "EOF while parsing a string");
        EXPECT_EQ(parse(open).error().column, open.size());
        expect_same_reading(open);
        const std::string control = open + "\x1F\"";
        ASSERT_FALSE(parse(control).has_value());
        EXPECT_EQ(parse(control).error().message,
                  "control character (\\u0000-\\u001F) found while parsing a string");
        EXPECT_EQ(parse(control).error().column, control.size() - 1);
        expect_same_reading(control);
      }
    }
  }
}

// Keys and string values of up to twenty bytes, plain or with one escape, non-ASCII, control or
// ill-formed byte at each place, followed by more text or standing at its end: short plain ones
// are taken without the string loop, all others by it, and both read as the tree reads them.
TEST(JsonDocument, ShortKeysAndStringsReadAsTheTreeReadsThem) {
  const std::string_view odd[] = {"", "\\n", "\\\"", "\xC3\xA9", "\x01", "\xFF", "\\u0041", "\"x"};
  for (std::size_t len = 0; len <= 20; ++len) {
    for (const std::string_view o : odd) {
      for (std::size_t at = 0; at <= len; at += o.empty() ? len + 1 : 1) {
        const std::string str = std::string(at, 'k') + std::string(o) + std::string(len - at, 'v');
        SCOPED_TRACE(::testing::Message() << len << " bytes, odd piece at " << at);
        const std::string texts[] = {
            "{\"" + str + "\":\"" + str + "\",\"" + str + "\":[\"" + str + "\"],\"z\":0}",
            "{\"" + str + "\":\"" + str + "\"}",
            "[\"" + str + "\"]",
            "[\"" + str + "\",1]     ",
            "{\"" + str + "\"}                    ",
        };
        for (const std::string& text : texts) {
          expect_same_reading(text);
        }
      }
    }
  }
}

// A value's string with an ill-formed byte, anywhere around the writer's block and slice edges,
// is written with that byte as U+FFFD and the rest as it stands.
TEST(JsonDocument, IllFormedBytesOfBuiltStringsAreWrittenAsReplacementsAtAnyOffset) {
  for (std::size_t before = 0; before <= 4110; before += before < 40 || before >= 4080 ? 1 : 509) {
    for (const std::string_view after : {"", "\xC3\xA9z", "\"0123456789abcdef\xE6\xBC\xA2"}) {
      const std::string lead(before, 'a');
      const Value v = lead + "\xFF" + std::string(after);
      SCOPED_TRACE(::testing::Message() << before << " bytes before");
      EXPECT_EQ(dump_compact(v), escaped_reference(lead + "\xEF\xBF\xBD" + std::string(after)));
    }
  }
}

TEST(JsonDocument, NodesAnswerTheirKindAndMembers) {
  const std::string text = R"({"s":"a\"b","n":-3,"u":7,"f":0.5,"t":true,"z":null,"l":[1,"x"],"s":"c"})";
  const auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value());
  const Node& root = doc->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 7u);
  EXPECT_EQ(root.members().front().key, "s");
  EXPECT_EQ(root.find("s")->string(), "c");
  EXPECT_EQ(root.find("n")->signed_value(), -3);
  EXPECT_EQ(root.find("u")->unsigned_value(), 7u);
  EXPECT_EQ(root.find("f")->float_value(), 0.5);
  EXPECT_TRUE(root.find("t")->boolean());
  EXPECT_TRUE(root.find("z")->is_null());
  EXPECT_EQ(root.find("missing"), nullptr);
  EXPECT_EQ(root.find("l")->items()[1].string(), "x");
  EXPECT_EQ(root.find("l")->find("x"), nullptr);
  EXPECT_TRUE(root.find("u")->items().empty());
}

TEST(JsonDocument, DocumentsReadOneAfterAnotherKeepTheirOwnValues) {
  // The builder's stacks are reused from document to document on a thread.
  std::vector<Document> docs;
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    texts.push_back(R"({"i":)" + std::to_string(i) + R"(,"a":[{"k":"v\n)" + std::to_string(i) +
                    R"("}]})");
  }
  for (const auto& t : texts) {
    docs.push_back(*Document::parse(t));
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(dump_compact(docs[static_cast<std::size_t>(i)].root()),
              dump_compact(*parse(texts[static_cast<std::size_t>(i)])));
  }
}

// A value built without one member: the member goes wherever the path reaches it, and the rest is
// to_value's value, in document order.
// Long strings with escapes, which the document may hold in the reader's own scratch: one that
// fills it, one far shorter than the rest of the text, several in a row and one in a key. Each
// keeps its text in a document moved about and read beside others.
TEST(JsonDocument, LongEscapedStringsKeepTheirTextInMovedDocuments) {
  const auto escaped = [](std::size_t bytes, char letter) {
    std::string s;
    while (s.size() < bytes) {
      s += std::string(15, letter) + "\\n\\\"";
    }
    return s;
  };
  const std::string a = escaped(9000, 'a');
  const std::string b = escaped(40000, 'b');
  const std::string p(200000, 'p');
  const auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (const std::string_view part : parts) {
      s.append(part);
    }
    return s;
  };
  const std::string texts[] = {
      join({"[\"", b, "\"]"}),
      join({"{\"x\":\"", a, "\",\"y\":\"", b, "\",\"z\":[\"", a, "\",\"", b, "\"]}"}),
      join({"[\"", a, "\",\"", p, "\"]"}),
      join({"{\"", a, "\":\"", b, "\",\"", a, "\":1}"}),
      join({"[\"", b, "\",\"", b, "\\q\"]"}),
  };
  std::vector<Document> docs;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    expect_same_reading(text);
    if (auto doc = Document::parse(text)) {
      docs.push_back(std::move(*doc));
    }
  }
  ASSERT_EQ(docs.size(), std::size(texts) - 1);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(dump_compact(docs[i].root()), dump_compact(*parse(texts[i])));
  }
}

// A string of the document and what the writers write for it: the text the node knows, where it
// knows one, is the text escaping string() gives (escaped_reference, one byte at a time), and
// the string is written so; whether it knows one is the spelling's. Each spelling is read as a
// value and as a key, alone, after plain and escaped texts that move it through the arena's
// first block and past it, repeated into a long string the reader's scratch holds, and sorted.
TEST(JsonDocument, StringsSpelledAsTheWritersSpellThemAreCopiedAsRead) {
  enum Known { Unknown, Plain, AsRead };
  struct Case {
    std::string spelling;  // between the quotes
    Known known;
  };
  std::vector<Case> cases = {
      {"", Plain},
      {"plain ascii ~", Plain},
      {"\x7f \xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80", Plain},  // DEL and UTF-8 of every length
      {R"(\"\\\b\f\n\r\t)", AsRead},
      {"a\\\"b\\\\c\\nd\\te \xc3\xa9 \\u001f", AsRead},
      {"x\\u000b\\u007f", Unknown},  // \u007f: DEL is written as itself
      {R"(\/)", Plain},
      {R"(http:\/\/host\/path)", Plain},
      {R"(\/\n)", Unknown},
      {R"(\u0041\u00e9\u00E9\u20ac\uD83D\uDE00\ud83d\ude00)", Plain},
      {R"(\u00e9\n)", Unknown},
      {R"(\u0008)", Unknown},  // written \b
      {R"(\u000a)", Unknown},  // written \n
      {R"(\u0022)", Unknown},
      {R"(\u005c)", Unknown},
      {R"(\u005C)", Unknown},
      {R"(\u001F)", Unknown},  // upper-case hex
      {R"(\u001f)", AsRead},
      {R"(\u000B)", Unknown},
      {R"(\u000b)", AsRead},
      {R"(\n\u0000)", AsRead},
  };
  // Every control character in the writers' spelling, and in the other one where it has two.
  static constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) {
    const std::string written = escaped_reference(std::string(1, static_cast<char>(c)));
    cases.push_back({written.substr(1, written.size() - 2), AsRead});
    if (written.size() == 4) {
      cases.push_back({std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF], Unknown});
    }
    if ((c & 0xF) >= 10 && written.size() == 8) {
      cases.push_back({std::string("\\u00") + kHex[c >> 4] + static_cast<char>(kHex[c & 0xF] - 32),
                       Unknown});
    }
  }
  // Strings the reader refuses: both readers fail alike.
  for (const std::string_view bad : {R"(\ud800)", R"(\udc00)", R"(\ud800\u0041)", "\\x"}) {
    expect_same_reading("[\"" + std::string(bad) + "\"]");
  }

  const auto check = [](const Node& n, const Case& c, bool whole) {
    ASSERT_TRUE(n.is_string());
    const std::string want = escaped_reference(n.string());
    std::string_view text;
    const bool knows = n.written(text);
    EXPECT_EQ(knows, c.known != Unknown);
    if (knows) {
      EXPECT_EQ("\"" + std::string(text) + "\"", want);
    }
    if (knows && whole) {
      EXPECT_EQ(text, c.known == AsRead ? c.spelling : std::string(n.string()));
    }
    std::string out;
    Sink sink(out);
    write_valid_string(sink, n);
    sink.finish();
    EXPECT_EQ(out, want);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    const std::string q = "\"" + c.spelling + "\"";
    std::string longer;
    while (longer.size() < 9000) {
      longer += c.spelling + "y";
    }
    const std::string decoded = parse(q)->get<std::string>();
    std::vector<std::string> texts = {"[" + q + "]", "{" + q + ":" + q + "}",
                                      "[\"" + longer + "\"," + q + "]"};
    for (std::size_t pad = 0; pad < 700; pad += 37) {
      texts.push_back("[\"" + std::string(pad + 1, 'p') + "\\n\"," + q + ",{\"k\":" + q +
                      "},\"" + std::string(pad / 2 + 1, 'q') + "\"," + q + "]");
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE(text.substr(0, 60));
      expect_same_reading(text);
      const auto doc = Document::parse(text);
      ASSERT_TRUE(doc.has_value());
      const Node& root = doc->root();
      for (const Node& item : root.items()) {
        if (item.is_string() && (item.string() == decoded || item.string().size() >= 9000)) {
          check(item, c, item.string() == decoded);
        }
        for (const NodeMember& m : item.members()) {
          check(m.value, c, true);
        }
      }
      for (const NodeMember& m : root.members()) {
        check(m.value, c, true);
      }
    }
  }
  // A node counts up to 65534 bytes its text as read has beyond the string; from 65535 on, the
  // record after the string's bytes holds them.
  for (const std::size_t escapes : {std::size_t{65534}, std::size_t{65535}, std::size_t{70000}}) {
    std::string spelled;
    for (std::size_t i = 0; i < escapes; ++i) {
      spelled += i % 2 == 0 ? "\\n" : "\\\"";
    }
    // Handed over with the reader's scratch, and copied out of it (a long text after it).
    for (const std::string& text : {"[\"" + spelled + "\",1]",
                                    "[\"" + spelled + "\",\"" + std::string(300000, 'z') + "\"]"}) {
      expect_same_reading(text);
      const auto doc = Document::parse(text);
      ASSERT_TRUE(doc.has_value());
      check(doc->root().items()[0], {spelled, AsRead}, true);
    }
  }
}

// A long string whose escapes are all the writers' own is kept as its text as read: string(),
// string(room), string_start and to_value make the tree's string from it, and the writers copy
// the text as read. Strings with any other escape, shorter ones and refused ones read as before.
TEST(JsonDocument, LongStringsKeptAsReadGiveTheirStringWhenAskedFor) {
  const std::string run(4200, 'r');
  // Whether the document keeps only the text as read. From 4096 bytes as read on, the look
  // without writing starts after the step of the string loop that reaches them, so a string
  // that ends within that step may still be unescaped.
  enum Kept { No, Yes, Either };
  struct Case {
    std::string spelling;  // between the quotes
    Kept only_as_read;
  };
  const Case cases[] = {
      // Below, at and above the least length as read.
      {"\\n" + std::string(4093, 'a'), No},
      {"\\n" + std::string(4094, 'a'), Either},
      {"\\n" + std::string(4095, 'a'), Either},
      {std::string(4094, 'a') + "\\n", Either},
      {std::string(4095, 'a') + "\\n", Either},
      {"\\n" + std::string(4150, 'a'), Yes},
      // Escapes at each end and across the blocks the rest is looked at in.
      {"\\\"" + run + R"(\\\n\t\b\f\r\")", Yes},
      {run + R"(\u0000\u001f\u000b\u0001)" + run + R"(\\\")", Yes},
      {run + std::string(30, 'x') + "\\n" + std::string(30, 'y') + R"(\u0007)" +
           "\xC3\xA9\xF0\x9F\x98\x80",
       Yes},
      {"\\n" + run + R"(\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\")", Yes},
      // Escapes every few bytes, so that they fall on every place of the 32-byte steps that
      // make the string (a \u00xx escape and a one-letter escape on a step's last byte among
      // them), and runs of escapes across steps.
      {[] {
         std::string t = "\\n" + std::string(4100, 'a');
         for (int i = 0; i < 400; ++i) {
           t += i % 7 == 0 ? R"(\u0001)" : i % 5 == 0 ? R"(\\\")" : R"(\t)";
           t.append(static_cast<std::size_t>(i % 4), 'b');
         }
         return t + std::string(70, 'c') + R"(\n\n\n)";
       }(),
       Yes},
      // Any other escape after the first bytes: unescaped as before, spelled as before.
      {run + R"(\/)", No},
      {"\\n" + run + R"(\u00e9)", No},
      {"\\n" + run + R"(\u000A)", No},
      {"\\n" + run + R"(\u000a)", No},
      {"\\n" + run + R"(\ud83d\ude00\n)", No},
      {"\\n" + run + R"(\u0022)", No},
      {"\\n" + run + run + R"(\/)" + run + "\\n", No},
  };
  for (const Case& c : cases) {
    for (const std::string& text :
         {"[\"" + c.spelling + "\"]", "{\"k\":\"" + c.spelling + "\",\"n\":1}"}) {
      SCOPED_TRACE(text);
      expect_same_reading(text);
      const auto tree = parse(text);
      const auto doc = Document::parse(text, Document::LongStringsAsRead{});
      ASSERT_TRUE(doc.has_value());
      // Not asked: every string is held unescaped.
      const auto held = Document::parse(text);
      EXPECT_NE((text[0] == '[' ? held->root().items()[0] : *held->root().find("k")).spelling(),
                Spelling::OnlyAsRead);
      const Node& n = text[0] == '[' ? doc->root().items()[0] : *doc->root().find("k");
      const std::string want =
          tree->is_array() ? (*tree)[0].get<std::string>() : (*tree)["k"].get<std::string>();
      if (c.only_as_read != Either) {
        EXPECT_EQ(n.spelling() == Spelling::OnlyAsRead, c.only_as_read == Yes);
      }
      EXPECT_EQ(n.string_size(), want.size());
      for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{63},
                                     std::size_t{64}, std::size_t{65}, std::size_t{130},
                                     want.size() - 1, want.size()}) {
        std::string room(most, '\0');
        const std::string_view start = n.string_start(room.data(), most);
        EXPECT_GE(start.size(), std::min(most, want.size()));
        EXPECT_EQ(start, std::string_view(want).substr(0, start.size()));
      }
      std::string room = "left over";
      EXPECT_EQ(n.string(room), want);
      EXPECT_EQ(n.string(), want);
      // Made once: the same bytes from then on, with a room or without.
      EXPECT_EQ(n.string().data(), n.string().data());
      EXPECT_EQ(n.string(room).data(), n.string().data());
      if (n.spelling() == Spelling::OnlyAsRead) {
        std::string_view as_read;
        ASSERT_TRUE(n.written(as_read));
        EXPECT_EQ(as_read, c.spelling);
        EXPECT_EQ(as_read.data(), text.data() + text.find(c.spelling));
      }
    }
  }
  // Cut, or with a raw control character or refused escape after the first bytes: the same
  // failures at the same places.
  for (const std::string_view end : {"", "\x01\"]", "\\x\"]", "\\u12\"]", "\\ud800\"]", "\\"}) {
    expect_same_reading("[\"\\n" + run + std::string(end));
    expect_same_reading("[\"\\n" + run + "\\t" + run + std::string(end));
  }
}

// The copy string() makes of a long string kept as read is made once, whichever of the threads
// reading the document asks first; each sees the same bytes.
TEST(JsonDocument, StringsKeptAsReadAreMadeOnceForThreadsReadingTogether) {
  std::string text = "[";
  std::vector<std::string> wants;
  for (int i = 0; i < 64; ++i) {
    std::string spelled;
    for (int j = 0; j < 480; ++j) {
      spelled += "line " + std::to_string(i * 1000 + j) + "\\n\\\"";
    }
    text += (i == 0 ? "\"" : ",\"") + spelled + "\"";
    wants.push_back(parse("\"" + spelled + "\"")->get<std::string>());
  }
  text += "]";
  const auto doc = Document::parse(text, Document::LongStringsAsRead{});
  ASSERT_TRUE(doc.has_value());
  constexpr int kThreads = 4;
  std::vector<std::vector<const char*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const Node& n : doc->root().items()) {
        seen[t].push_back(n.string().data());
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const auto items = doc->root().items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].spelling(), Spelling::OnlyAsRead);
    EXPECT_EQ(items[i].string(), wants[i]);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t][i], items[i].string().data());
    }
  }
}

// Large documents take their arena blocks from those the thread freed last, and a block freed on
// another thread serves that thread's next document: documents made, kept, handed over and freed
// on several threads each read back as the tree reads its text, also one freed at thread exit.
TEST(JsonDocument, LargeDocumentsMadeAndFreedOnSeveralThreadsReadBackAsTheTree) {
  std::vector<std::string> texts;
  std::vector<std::string> wants;
  for (int seed = 0; seed < 3; ++seed) {
    std::string text = "[";
    for (int i = 0; i < 2500; ++i) {
      const std::string n = std::to_string(i * 7 + seed);
      text += (i == 0 ? "{" : ",{") + std::string(R"("id":)") + n + R"(,"name":"item\t)" + n +
              R"(","tags":["a)" + n + R"(",null,true],"at":{"x":)" + n + R"(.5,"k)" +
              std::to_string(seed) + R"(":[]}})";
    }
    text += "]";
    wants.push_back(dump_compact(*parse(text)));
    texts.push_back(std::move(text));
  }
  const auto reads_back = [&](const Document& doc, std::size_t i) {
    return dump_compact(doc.root()) == wants[i];
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  // Made here, freed on the threads.
  std::vector<Document> handed;
  for (int t = 0; t < kThreads; ++t) {
    handed.push_back(*Document::parse(texts[static_cast<std::size_t>(t) % texts.size()]));
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Made before the thread's kept blocks are set up, so freed after they are given back.
      thread_local Document last;
      int& bad = wrong[static_cast<std::size_t>(t)];
      {
        const Document mine = std::move(handed[static_cast<std::size_t>(t)]);
        bad += !reads_back(mine, static_cast<std::size_t>(t) % texts.size());
      }
      std::vector<std::pair<Document, std::size_t>> kept;
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t i = static_cast<std::size_t>(t + r) % texts.size();
        auto doc = r % 2 == 0 ? Document::parse(texts[i])
                              : Document::parse(texts[i], Document::LongStringsAsRead{});
        bad += !doc.has_value() || !reads_back(*doc, i);
        kept.emplace_back(std::move(*doc), i);
        // Two live at a time: the older one's blocks stay in use while the next one is read.
        if (kept.size() > 2) {
          kept.erase(kept.begin());
        }
        for (const auto& [d, j] : kept) {
          bad += !reads_back(d, j);
        }
      }
      last = *Document::parse(texts[0]);
      bad += !reads_back(last, 0);
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
}

TEST(JsonDocument, ValuesBuiltWithoutAMemberLeaveOnlyIt) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> path;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[1],"d":2},"e":3})", {"b", "c"}, R"({"a":1,"b":{"d":2},"e":3})"},
      {R"({"a":1,"b":2})", {"b"}, R"({"a":1})"},
      {R"({"l":[{"x":1,"y":2},3,{"y":4}],"y":5})", {"l", "*", "y"}, R"({"l":[{"x":1},3,{}],"y":5})"},
      // A repeated key stands at its first place with its last value, as in the tree.
      {R"({"b":1,"a":{"k":1,"k":2},"b":{"k":3}})", {"b", "k"}, R"({"b":{},"a":{"k":2}})"},
      // Paths through other kinds, or to missing members, leave the value whole.
      {R"({"a":"s","b":[1]})", {"a", "x"}, R"({"a":"s","b":[1]})"},
      {R"({"a":{"b":1}})", {"a", "*"}, R"({"a":{"b":1}})"},
      {R"([{"a":1}])", {"a"}, R"([{"a":1}])"},
      {R"({"a":{"z":"\u00e9\n"}})", {"b"}, R"({"a":{"z":"\u00e9\n"}})"},
      {R"(7)", {"a"}, R"(7)"},
  };
  for (const Case& c : cases) {
    const auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    EXPECT_EQ(dump_compact(to_value_without(doc->root(), c.path)),
              dump_compact(*parse(c.expected)))
        << c.text;
  }
  const auto doc = Document::parse(R"({"a":[1,{"b":2}]})");
  EXPECT_EQ(dump_compact(to_value_without(doc->root(), {})), R"({"a":[1,{"b":2}]})");
}

}  // namespace
}  // namespace tallowby::json
