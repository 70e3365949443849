#include "models/base64_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace tallowby::models
