#include "models/base64_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tallowby::models {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit value per byte, -1 for bytes outside the alphabet.
struct DigitTable {
  std::array<std::int8_t, 256> value{};
  constexpr explicit DigitTable(const char* alphabet) {
    value.fill(-1);
    for (int d = 0; d < 64; ++d) {
      value[static_cast<unsigned char>(alphabet[d])] = static_cast<std::int8_t>(d);
    }
  }
};
constexpr DigitTable kStdDigits(kStd);
constexpr DigitTable kUrlDigits(kUrlAlphabet);

// Decodes unpadded groups; `text` holds only alphabet characters. Whole groups of four digits
// are read at once; a tail of two or three digits gives one or two bytes.
std::optional<std::string> decode_digits(std::string_view text, bool url) {
  const std::size_t tail = text.size() % 4;
  if (tail == 1) {
    return std::nullopt;
  }
  const auto& table = (url ? kUrlDigits : kStdDigits).value;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::string out;
  bool ok = true;
  const std::size_t size = groups * 3 + (tail == 0 ? 0 : tail - 1);
  // The size is returned as computed: libstdc++ 12 may hand the operation the capacity.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
      const int a = table[in[0]];
      const int b = table[in[1]];
      const int c = table[in[2]];
      const int d = table[in[3]];
      if ((a | b | c | d) < 0) {
        ok = false;
        return std::size_t{0};
      }
      const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>((v >> 8) & 0xff);
      o[2] = static_cast<char>(v & 0xff);
    }
    if (tail != 0) {
      const int a = table[in[0]];
      const int b = table[in[1]];
      const int c = tail == 3 ? table[in[2]] : 0;
      // Leftover bits must be zero (canonical encoding).
      const int leftover = tail == 3 ? (c & 0x3) : (b & 0xf);
      if ((a | b | c) < 0 || leftover != 0) {
        ok = false;
        return std::size_t{0};
      }
      const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
      o[0] = static_cast<char>(v >> 16);
      if (tail == 3) {
        o[1] = static_cast<char>((v >> 8) & 0xff);
      }
    }
    return size;
  });
  if (!ok) {
    return std::nullopt;
  }
  return out;
}

// The two digits of every 12-bit value: a group of three bytes is two lookups.
struct DigitPairs {
  std::array<char, 2 * 4096> pairs{};
  constexpr explicit DigitPairs(const char* alphabet) {
    for (std::size_t v = 0; v < 4096; ++v) {
      pairs[2 * v] = alphabet[v >> 6];
      pairs[2 * v + 1] = alphabet[v & 63];
    }
  }
};
constexpr DigitPairs kStdPairs(kStd);
constexpr DigitPairs kUrlPairs(kUrlAlphabet);

std::size_t encoded_size(std::size_t n, bool pad) {
  const std::size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

char* encode_into(std::string_view bytes, const char* alphabet, const DigitPairs& digits,
                  bool pad, char* o) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = in + bytes.size();
  const char* const pairs = digits.pairs.data();
  const auto put_group = [&](std::uint32_t v) {
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 0xfff), 2);
    o += 4;
  };
  // Two groups from one load of eight bytes while eight are left.
  while (end - in >= 8) {
    std::uint64_t w;
    std::memcpy(&w, in, 8);
    if constexpr (std::endian::native == std::endian::little) {
      w = __builtin_bswap64(w);
    }
    put_group(static_cast<std::uint32_t>(w >> 40));
    put_group(static_cast<std::uint32_t>(w >> 16) & 0xffffff);
    in += 6;
  }
  for (; end - in >= 3; in += 3) {
    put_group(std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2]);
  }
  const auto rest = static_cast<std::size_t>(end - in);
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (rest == 2) {
      v |= std::uint32_t{in[1]} << 8;
    }
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      *o++ = alphabet[(v >> 6) & 63];
    } else if (pad) {
      *o++ = '=';
    }
    if (pad) {
      *o++ = '=';
    }
  }
  return o;
}

std::string encode_with(std::string_view bytes, const char* alphabet, const DigitPairs& digits,
                        bool pad) {
  const std::size_t size = encoded_size(bytes.size(), pad);
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    encode_into(bytes, alphabet, digits, pad, o);
    return size;
  });
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode_with(bytes, kStd, kStdPairs, true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode_with(bytes, kUrlAlphabet, kUrlPairs, false);
}

std::size_t base64url_encoded_size(std::size_t n) { return encoded_size(n, false); }

char* base64url_encode_to(std::string_view bytes, char* out) {
  return encode_into(bytes, kUrlAlphabet, kUrlPairs, false, out);
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  return decode_digits(text.substr(0, text.size() - pad), false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
  }
  return decode_digits(text, true);
}

std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
  return decode_digits(text, true);
}

std::optional<std::string> base64_decode_unpadded(std::string_view text) {
  return decode_digits(text, false);
}

std::optional<std::string> base64url_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  // The padding must be exactly what the length of the last group calls for.
  const std::string_view digits = text.substr(0, text.size() - pad);
  if (pad != (4 - digits.size() % 4) % 4) {
    return std::nullopt;
  }
  return decode_digits(digits, true);
}

}  // namespace tallowby::models
