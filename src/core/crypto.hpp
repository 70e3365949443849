#pragma once
// SHA-256 digests and HMAC-SHA256 as raw bytes (OpenSSL underneath): the fingerprints the
// session-usage import keeps of log tails, the hexadecimal digest of core::fs::sha256_hex, and
// the request signatures of the signed vendor APIs and of S3. Also the key derivation, the
// authenticated cipher and the random source of the sync snapshots' passphrase encryption.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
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
// Pairs of hexadecimal digits of either case; none for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// PBKDF2 with HMAC-SHA256 (RFC 8018): `length` bytes of key from `password` and `salt`.
// `iterations` is at least 1.
std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password,
                                             std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length);

// `n` bytes from the operating system's secure random source; none when it fails.
std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t n);

// Equal lengths and equal bytes, compared in time independent of where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. `seal` gives the ciphertext followed by
// the tag; `open` takes that form and checks the tag. Failures are the cipher's texts.
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
std::expected<std::string, std::string> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::string_view aad,
                                                        std::string_view plain);
std::expected<std::string, std::string> aes256_gcm_open(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::string_view aad,
                                                        std::string_view sealed);

}  // namespace tallowby::core::crypto
