#include "models/base64_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::models {
namespace {

TEST(Base64Text, EncodingsRoundTripEveryTailLength) {
  for (const std::string& bytes : {std::string(), std::string("h"), std::string("hi"),
                                   std::string("hi!"), std::string("\xfb\xff\x00\x3e", 4)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode_unpadded(base64url_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64Text, DecodersDifferOnPaddingAndAlphabet) {
  struct Case {
    const char* text;
    std::optional<std::string> standard, url, unpadded;
  };
  const Case cases[] = {
      {"aGk=", "hi", "hi", std::nullopt},                 // padding: only the strict one refuses it
      {"aGk", std::nullopt, "hi", "hi"},                  // no padding: the standard one refuses it
      {"aGl", std::nullopt, std::nullopt, std::nullopt},  // stray low bits
      {"aGk=a", std::nullopt, std::nullopt, std::nullopt},
      {"a", std::nullopt, std::nullopt, std::nullopt},  // a lone trailing character
      {"-_8", std::nullopt, "\xfb\xff", "\xfb\xff"},
      {"+/8=", "\xfb\xff", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text), c.standard);
    EXPECT_EQ(base64url_decode(c.text), c.url);
    EXPECT_EQ(base64url_decode_unpadded(c.text), c.unpadded);
  }
}

// The encoders and decoders work on whole groups of three bytes: checked against a plain
// bit-by-bit encoder on every length up to a few groups, with a foreign character in every
// position refused by the decoders.
TEST(Base64Text, WholeGroupsAgreeWithBitByBitEncoding) {
  const auto reference = [](std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
      acc = (acc << 8) | c;
      for (bits += 8; bits >= 6; bits -= 6) {
        out += alphabet[(acc >> (bits - 6)) & 63];
      }
    }
    if (bits > 0) {
      out += alphabet[(acc << (6 - bits)) & 63];
    }
    while (pad && out.size() % 4 != 0) {
      out += '=';
    }
    return out;
  };
  constexpr std::string_view kStd =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kUrl =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  for (std::size_t n = 0; n <= 14; ++n) {
    SCOPED_TRACE(n);
    const std::string standard = base64_encode(bytes);
    const std::string url = base64url_encode(bytes);
    EXPECT_EQ(standard, reference(bytes, kStd, true));
    EXPECT_EQ(url, reference(bytes, kUrl, false));
    EXPECT_EQ(base64_decode(standard), bytes);
    EXPECT_EQ(base64url_decode_unpadded(url), bytes);
    for (std::size_t i = 0; i < url.size(); ++i) {
      std::string bad = url;
      bad[i] = '*';
      EXPECT_FALSE(base64url_decode_unpadded(bad)) << bad;
      bad = standard;
      bad[i] = '-';
      EXPECT_FALSE(base64_decode(bad)) << bad;
    }
    bytes += static_cast<char>(n * 37 + 200);
  }
}

}  // namespace
}  // namespace tallowby::models
