#pragma once
// SHA-256 digests as raw bytes (OpenSSL underneath): the fingerprints the session-usage import
// keeps of log tails, and the hexadecimal digest of core::fs::sha256_hex.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tallowby::core::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// The digest of the parts one after the other, without joining them first.
Sha256Digest sha256(std::initializer_list<std::string_view> parts);

}  // namespace tallowby::core::crypto
