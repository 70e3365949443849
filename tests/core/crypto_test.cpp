/*
 * Checks hmac_sha256 against published vectors, on empty input, and for agreement between its
 * byte-vector and string keys.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowby::core::crypto {
namespace {

// RFC 4231 test cases 1, 2 and 6 (the last with a key longer than the block).
TEST(Crypto, HmacSha256KnownVectors) {
  struct Case {
    std::string key;
    std::string message;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // SHA-256 works in blocks of 64 bytes, so the 131-byte key is hashed before use, while the keys
  // of 20 and 4 bytes are padded.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.message)), c.mac) << c.message;
  }
  // An empty key and message are valid input and still give the full 32 bytes.
  EXPECT_EQ(hmac_sha256("", "").size(), 32u);
  const std::vector<std::uint8_t> raw_key(20, 0x0b);
  EXPECT_EQ(hmac_sha256(raw_key, "Hi There"), hmac_sha256(std::string(20, '\x0b'), "Hi There"));
}

}  // namespace
}  // namespace tallowby::core::crypto
