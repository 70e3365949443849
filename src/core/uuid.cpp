#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "core/hex.hpp"

namespace tallowby::core {
namespace {

std::string format_uuid_v4(std::array<unsigned char, 16> b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

void fill_random(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<unsigned char>(rd());
    }
  }
}

// xoshiro256**: fast, 256 bits of state, and a seed from the secure source makes each thread's
// stream distinct.
struct Xoshiro256 {
  std::array<std::uint64_t, 4> s{};
  Xoshiro256() {
    do {
      fill_random(reinterpret_cast<unsigned char*>(s.data()), sizeof(s));
    } while (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0);
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

}  // namespace

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  return format_uuid_v4(b);
}

std::string label_uuid_v4() {
  thread_local Xoshiro256 gen;
  const std::uint64_t words[2] = {gen.next(), gen.next()};
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), words, b.size());
  return format_uuid_v4(b);
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphens = text.size() == 36;
  if (!hyphens && text.size() != 32) {
    return std::nullopt;
  }
  UuidBytes out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      continue;
    }
    const int v = hex_digit_value(text[i]);
    if (v < 0) {
      return std::nullopt;
    }
    out[digits / 2] = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : out[digits / 2] | v);
    ++digits;
  }
  return out;
}

}  // namespace tallowby::core
