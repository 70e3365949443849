#include "core/unicode.hpp"
#include "core/utf8_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tallowby::core {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndReadsIllFormedBytesAsThemselves) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t len;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE4\xB8\xAD", 0x4E2D, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xFF", 0xFF, 1, false},
      {"\xC0\xAF", 0xC0, 1, false},      // overlong
      {"\xED\xA0\x80", 0xED, 1, false},  // surrogate
      {"\xE4\xB8", 0xE4, 1, false},      // cut short
      {"\xF4\x90\x80\x80", 0xF4, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decode_utf8(c.text, 0);
    EXPECT_EQ(got.code_point, c.code_point) << c.text;
    EXPECT_EQ(got.len, c.len) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
    EXPECT_EQ(utf8_sequence_len(c.text, 0), c.valid ? c.len : 0) << c.text;
  }
}

// The ASCII run and the first ill-formed byte are found wherever they stand relative to the
// blocks the search reads at once (every start and every place of the first high byte).
TEST(Utf8, AsciiRunsAndFirstIllFormedByteAtEveryPlace) {
  for (std::size_t size = 0; size <= 80; ++size) {
    for (std::size_t high = 0; high <= size; ++high) {
      std::string s(size, 'a');
      if (high < size) {
        s[high] = '\xC3';  // a lone lead byte: ill-formed at the end, or before another 'a'
      }
      for (std::size_t from = 0; from <= std::min(size, high); ++from) {
        ASSERT_EQ(ascii_run_end(s, from), high) << size << " " << high << " " << from;
      }
      ASSERT_EQ(first_invalid_utf8(s), high < size ? high : std::string_view::npos) << size;
      if (high + 1 < size) {
        s[high + 1] = '\xA9';  // now well-formed: the run after it goes on to the end
        ASSERT_EQ(first_invalid_utf8(s), std::string_view::npos) << size << " " << high;
        ASSERT_EQ(ascii_run_end(s, high + 2), size);
      }
    }
  }
}

// The check against the plain character-by-character walk over every lead byte with every
// second byte (where the lead's exclusions lie) and continuation or other third and fourth bytes (overlong forms, surrogates, code points
// above U+10FFFF, sequences cut by the end), each between the kinds of text around it.
std::size_t first_invalid_by_sequences(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_len(s, i);
    if (len == 0) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

TEST(Utf8, FirstIllFormedByteAgreesWithTheSequenceWalk) {
  const std::string before[] = {"", "\xC3\xA9", std::string(17, 'x'), "\xE4\xB8\xAD b "};
  const std::string after[] = {"", "z", "\xF0\x9F\x98\x80", std::string(20, 'y') + "\xC3"};
  const unsigned char tails[] = {0x41, 0x80, 0xBF, 0xC0};
  std::size_t ill_formed = 0;
  const auto check = [&](const std::string& seq) {
    for (const auto& b : before) {
      for (const auto& a : after) {
        const std::string s = b + seq + a;
        const std::size_t want = first_invalid_by_sequences(s);
        ASSERT_EQ(first_invalid_utf8(s), want) << ::testing::PrintToString(s);
        ill_formed += want != std::string_view::npos ? 1 : 0;
      }
    }
  };
  for (unsigned b0 = 0; b0 < 256; ++b0) {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      const std::string two{static_cast<char>(b0), static_cast<char>(b1)};
      check(two.substr(0, 1));
      check(two);
      if (b0 < 0xE0) {
        continue;
      }
      for (unsigned char b2 : tails) {
        const std::string three = two + static_cast<char>(b2);
        check(three);
        if (b0 < 0xF0) {
          continue;
        }
        for (unsigned char b3 : tails) {
          check(three + static_cast<char>(b3));
        }
      }
    }
  }
  EXPECT_GT(ill_formed, 0u);
  const std::pair<std::string, std::size_t> cases[] = {
      {"\xEF\xBF\xBF \xF4\x8F\xBF\xBF", std::string_view::npos},  // U+FFFF, U+10FFFF
      {"\xED\x9F\xBF\xEE\x80\x80", std::string_view::npos},  // around the surrogates
      {"ab\xED\xBF\xBF", 2},                                 // the last surrogate
      {"\xE0\x9F\xBF", 0},                                   // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0},                               // overlong four-byte form
      {"\xF4\x90\x80\x80", 0},                               // U+110000
      {"\xC3\xA9\xE4\xB8", 2},                               // cut at the end
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(first_invalid_utf8(text), want) << ::testing::PrintToString(text);
  }
}

TEST(Utf8, ErrorDescriptionsNameTheBadRunOrTheCutSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(utf8_error_description(bytes), text);
  }
}

TEST(Utf8, LinesAndColumnsCountCharacters) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"ab\ncd", 0, 1, 1},
      {"ab\ncd", 4, 2, 2},
      {"中文x", 6, 1, 3},
      {"ab\n\xC3\xA9\xC3\xA9x", 3, 2, 1},
      {"ab\n\xC3\xA9\xC3\xA9x", 7, 2, 3},
      {"ab\n", 99, 2, 1},
  };
  for (const auto& c : cases) {
    const LineColumn at = line_column(c.text, c.offset);
    EXPECT_EQ(at.line, c.line) << c.text << " @" << c.offset;
    EXPECT_EQ(at.column, c.column) << c.text << " @" << c.offset;
  }
  EXPECT_EQ(code_point_count("中文 ✓ \xF0\x9F\x98\x80"), 6u);
}

TEST(Text, TrimRulesAndAsciiFold) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vx y\v "), "x y");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space("\u3000x\u3000"), "\u3000x\u3000");
  EXPECT_EQ(trim_white_space("\u3000 x\u00A0\u2029"), "x");
  // The end is read back to front: ASCII, two- and three-byte white space, and text whose
  // last byte is a continuation byte without being white space.
  const std::pair<std::string_view, std::string_view> trims[] = {
      {"x \t\n\r\v\f", "x"}, {"x\u0085", "x"},  {"x\u2003\u00A0 ", "x"}, {"\u00E9", "\u00E9"},
      {"x\u4E2D", "x\u4E2D"}, {"x\x1f", "x\x1f"}, {"\u00A0", ""},          {"\x85", "\x85"},
  };
  for (const auto& [text, trimmed] : trims) {
    EXPECT_EQ(trim_white_space(text), trimmed) << text;
  }
  EXPECT_EQ(ascii_lower("ÄBC-Ö"), "Äbc-Ö");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
}

}  // namespace
}  // namespace tallowby::core
