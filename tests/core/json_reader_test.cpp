/*
 * Exercises the streaming JSON reader by driving it the way a caller does. read_endpoint pulls one
 * object through a Reader: it opens the object, loops over key, colon and value, then closes the
 * object and finishes the text. Each step returns false on failure, which ends the chain, and the
 * error is then taken from the Reader along with its position. Further tests call the Reader
 * directly for arrays, value kinds and refused reads. The last one compares two UTF-8 checks on
 * many generated byte strings.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tallowby::json {
namespace {

// A small record reader driven the way the record framework drives the
// reader: url (text, required), addedAt (i64, required), lastUsed (optional);
// unknown keys are skipped with their whole value.
struct Endpoint {
  std::string url;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_used;
};

// Refuses in two places so that the position fits the fault. A value that isn't a number is
// refused by peek before anything is consumed, while a float is refused only after it has been
// read, so its error points at the number's last character.
bool read_i64(Reader& r, std::int64_t& out) {
  if (r.peek() != Next::Number) {
    return r.fail_at_peek("invalid type");
  }
  Number n;
  if (!r.read_number(n)) {
    return false;
  }
  if (n.kind == NumberKind::Float) {
    return r.fail("invalid type: floating point, expected i64");
  }
  // The kind says which member holds the value: -7 arrives as Signed in n.i, and 7 as Unsigned in
  // n.u.
  out = n.kind == NumberKind::Signed ? n.i : static_cast<std::int64_t>(n.u);
  return true;
}

std::expected<Endpoint, ParseError> read_endpoint(std::string_view text) {
  Reader r(text);
  Endpoint e;
  bool seen_url = false;
  bool seen_added = false;
  bool seen_last = false;
  std::string key;
  bool more = false;
  bool ok = r.begin_object();
  // The loop ends in two ways that later code must tell apart: a failed call leaves ok false,
  // while the end of the object leaves ok true and more false.
  while (ok && (ok = r.next_key(key, more)) && more) {
    bool* seen = key == "url"        ? &seen_url
                 : key == "addedAt"  ? &seen_added
                 : key == "lastUsed" ? &seen_last
                                     : nullptr;
    if (seen != nullptr && *seen) {
      ok = r.fail("duplicate field `" + key + "`");
      break;
    }
    if (!(ok = r.read_colon())) {
      break;
    }
    if (seen == &seen_url) {
      ok = r.read_string(e.url);
    } else if (seen == &seen_added) {
      ok = read_i64(r, e.added_at);
    } else if (seen == &seen_last) {
      // Null leaves last_used empty, yet the key still counts as seen below, so a second lastUsed
      // is a duplicate even after a null.
      if (r.peek() == Next::Null) {
        ok = r.read_null();
      } else {
        std::int64_t v = 0;
        ok = read_i64(r, v);
        e.last_used = v;
      }
    } else {
      // The unknown value has to be consumed whole, or the next next_key call would start in the
      // middle of it.
      ok = r.skip_value();
    }
    if (seen != nullptr) {
      *seen = true;
    }
  }
  // Runs before end_object, so the position is still that of the last value. In the two-line case
  // below, the 2 stands at column 13 and the closing brace at 14, and the error reports 13.
  if (ok && !seen_url) {
    ok = r.fail("missing field `url`");
  }
  ok = ok && r.end_object() && r.finish();
  if (!ok) {
    return std::unexpected(r.take_error());
  }
  return e;
}

TEST(JsonReader, DrivesARecordInOnePass) {
  auto e = read_endpoint(R"({"url":"u","extra":{"deep":[1,2,3]},"addedAt":-4,"lastUsed":null})");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->url, "u");
  EXPECT_EQ(e->added_at, -4);
  EXPECT_FALSE(e->last_used.has_value());

  e = read_endpoint(R"({"u\u0072l":"v","addedAt":1,"lastUsed":9})");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->url, "v");
  EXPECT_EQ(e->last_used, 9);
}

TEST(JsonReader, CallerFailuresCarryThePositionWhereTheReaderStands) {
  // Columns count from 1. In the first case `{"url":"u",` fills columns 1 to 11 and the second key
  // with its quotes fills 12 to 16, hence column 16. In the float case, 1.0 fills columns 22 to
  // 24, hence 24.
  const struct {
    const char* text;
    const char* display;
  } cases[] = {
      // A duplicate is found at its key, before its value is read.
      {R"({"url":"u","url":"v","addedAt":1})", "duplicate field `url` at line 1 column 16"},
      // A missing field is found at the end of the object.
      {"{\"addedAt\":1,\n \"lastUsed\":2}", "missing field `url` at line 2 column 13"},
      {R"({"url":"u","addedAt":1.0})",
       "invalid type: floating point, expected i64 at line 1 column 24"},
      // A skipped value must still be well-formed.
      {R"({"url":"u","addedAt":1,"extra":[1,}})", "expected value at line 1 column 35"},
      {R"({"url":"u","addedAt":1,"extra":"\uDC00"})",
       "lone leading surrogate in hex escape at line 1 column 38"},
      {R"({"url":"u"} x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = read_endpoint(c.text);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display(), c.display);
  }
}

TEST(JsonReader, FixedLengthArraysStopEarly) {
  // Read three elements, then close: more elements are trailing characters,
  // a comma before the bracket is a trailing comma.
  const struct {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"(["u",1,2])", nullptr},
      {R"(["u",1,2,3])", "trailing characters at line 1 column 10"},
      {R"(["u",1,2,])", "trailing comma at line 1 column 10"},
      {R"(["u",1,2)", "EOF while parsing a list at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    bool ok = r.begin_array();
    for (int i = 0; ok && i < 3; ++i) {
      bool more = false;
      // Requiring more as well makes an array with fewer than three elements end with ok false,
      // instead of reading a value that isn't there.
      ok = r.next_element(more) && more && r.skip_value();
    }
    // next_element isn't called after the third element, so end_array itself has to tell a
    // bracket, a further element, a trailing comma and the end of the text apart.
    ok = ok && r.end_array() && r.finish();
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << r.error().display();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(JsonReader, PeekClassifiesAndNumbersReportTheirKind) {
  Reader r(R"( [null, true, false, -7, 7, 7.0, 1e400, "s", {}, x])");
  EXPECT_EQ(r.peek(), Next::Array);
  ASSERT_TRUE(r.begin_array());
  bool more = false;
  ASSERT_TRUE(r.next_element(more));
  EXPECT_EQ(r.peek(), Next::Null);
  ASSERT_TRUE(r.read_null());
  ASSERT_TRUE(r.next_element(more));
  bool b = false;
  ASSERT_TRUE(r.read_bool(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.next_element(more));
  ASSERT_TRUE(r.read_bool(b));
  EXPECT_FALSE(b);

  Number n;
  ASSERT_TRUE(r.next_element(more));
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.kind, NumberKind::Signed);
  EXPECT_EQ(n.i, -7);
  ASSERT_TRUE(r.next_element(more));
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.kind, NumberKind::Unsigned);
  EXPECT_EQ(n.u, 7u);
  ASSERT_TRUE(r.next_element(more));
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.kind, NumberKind::Float);
  EXPECT_EQ(n.f, 7.0);
  ASSERT_TRUE(r.next_element(more));
  // peek classifies by how the value starts and doesn't judge its range: 1e400 is a Number here,
  // and only read_number finds that it doesn't fit a double. Column 38 is its last character.
  EXPECT_EQ(r.peek(), Next::Number);
  EXPECT_FALSE(r.read_number(n));
  EXPECT_EQ(r.error().display(), "number out of range at line 1 column 38");
}

TEST(JsonReader, TypedReadsRefuseOtherValues) {
  const struct {
    const char* text;
    const char* display;
  } cases[] = {
      {"5", "expected value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string s;
    EXPECT_FALSE(r.read_string(s));
    EXPECT_EQ(r.error().display(), c.display);
  }
  Reader r("[1]");
  EXPECT_FALSE(r.begin_object());
  EXPECT_EQ(r.error().message, "expected value");
}

// The whole-text check (thirty-two bytes a step) against the byte-by-byte rule, for every
// sequence of one and two bytes, every lead of three and four with telling continuations, and
// random mixtures of good and bad pieces, each placed around the edges of its blocks and of the
// stretch after which faults are looked at.
TEST(JsonReader, WholeTextUtf8CheckAgreesWithTheSequenceRule) {
  // Compares verdicts only: a text that both checks reject counts as agreement, just like one that
  // both accept.
  const auto agree = [](const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return well_formed_utf8_text(p, p + text.size()) == well_formed_utf8(p, p + text.size());
  };
  // Leads near 32 and 4096 put a piece before, across and after those offsets. With lead 31, a
  // two-byte piece has its first byte at offset 31 and its second at 32, in the next block.
  const std::size_t leads[] = {0, 1, 29, 30, 31, 32, 33, 63, 4094, 4095, 4096, 4097};
  const std::size_t tails[] = {0, 1, 2, 35};
  const auto placed = [&](const std::string& piece, std::size_t lead, std::size_t tail) {
    return std::string(lead, 'a') + piece + std::string(tail, 'b');
  };
  std::vector<std::string> pieces;
  for (int a = 0; a < 256; ++a) {
    pieces.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      pieces.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  // These sit on both sides of the limits that matter: 80 to BF for any continuation byte, 8F/90
  // for the second byte after F0 and F4, and 9F/A0 for the second byte after E0 and ED.
  const unsigned char conts[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xE0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (const unsigned char c : conts) {
        pieces.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
    for (const unsigned char b : conts) {
      for (const unsigned char c : conts) {
        for (const unsigned char d : conts) {
          pieces.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                            static_cast<char>(d)});
        }
      }
    }
  }
  std::size_t disagreements = 0;
  for (const std::string& piece : pieces) {
    // Every piece at the start, the end and across one block edge; the telling few everywhere.
    const bool telling = static_cast<unsigned char>(piece[0]) >= 0xC0 && piece.size() <= 2;
    for (const std::size_t lead : leads) {
      for (const std::size_t tail : tails) {
        // Keeps the run affordable. There are about 180,000 pieces; telling ones go through all 48
        // placements, the rest through three: alone, after 31 bytes, and after 30 bytes with two
        // more behind.
        if (!telling && !(lead == 0 && tail == 0) && !(lead == 31 && tail == 0) &&
            !(lead == 30 && tail == 2)) {
          continue;
        }
        const std::string text = placed(piece, lead, tail);
        if (!agree(text)) {
          ++disagreements;
          ADD_FAILURE() << "piece of " << piece.size() << " bytes from "
                        << static_cast<int>(static_cast<unsigned char>(piece[0])) << " after "
                        << lead << " bytes, " << tail << " after it";
        }
      }
    }
    // Stops a broken check from printing a failure for thousands of pieces.
    ASSERT_LT(disagreements, 10u);
  }
  // The last three are edges of the valid range: U+10FFFF, then U+D7FF and U+E000 on either side
  // of the surrogates.
  const std::string good[] = {"a", "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                              "\xED\x9F\xBF", "\xEE\x80\x80"};
  const std::string bad[] = {"\xFF", "\x80", "\xC0\xAF", "\xE6\xBC", "\xED\xA0\x80",
                             "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xE0\x9F\xBF"};
  // The fixed seed makes each run produce the same texts, so the round number in a failure is
  // enough to find its text again.
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t n = rng() % 200;
    const bool with_bad = round % 4 == 0;
    for (std::size_t k = 0; k < n; ++k) {
      text += with_bad && rng() % 40 == 0 ? bad[rng() % std::size(bad)] : good[rng() % std::size(good)];
    }
    SCOPED_TRACE(round);
    ASSERT_TRUE(agree(text));
    ASSERT_TRUE(agree(placed(text, 4090 + rng() % 10, 0)));
  }
}

}  // namespace
}  // namespace tallowby::json
