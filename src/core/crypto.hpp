#pragma once
// SHA-256 digests and HMAC-SHA256 as raw bytes (OpenSSL underneath): the fingerprints the
// session-usage import keeps of log tails, the hexadecimal digest of core::fs::sha256_hex, and
// the request signatures of the signed vendor APIs.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::core::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// The digest of the parts one after the other, without joining them first.
Sha256Digest sha256(std::initializer_list<std::string_view> parts);

// A SHA-256 digest fed in parts. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed so far; nothing may be fed afterwards.
  Sha256Digest finish();

 private:
  void* ctx_;
};

// The 32-byte HMAC-SHA256 of `message` under `key` (any length; a key longer than the 64-byte
// block is hashed first, as the algorithm says).
std::vector<std::uint8_t> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);
std::vector<std::uint8_t> hmac_sha256(std::string_view key, std::string_view message);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tallowby::core::crypto
