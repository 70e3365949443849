#include "models/base64_text.hpp"

#include <array>
#include <cstdint>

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

std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
      const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
      o[0] = alphabet[v >> 18];
      o[1] = alphabet[(v >> 12) & 63];
      o[2] = alphabet[(v >> 6) & 63];
      o[3] = alphabet[v & 63];
    }
    if (rest > 0) {
      std::uint32_t v = std::uint32_t{in[0]} << 16;
      if (rest == 2) {
        v |= std::uint32_t{in[1]} << 8;
      }
      o[0] = alphabet[v >> 18];
      o[1] = alphabet[(v >> 12) & 63];
      if (rest == 2) {
        o[2] = alphabet[(v >> 6) & 63];
      } else if (pad) {
        o[2] = '=';
      }
      if (pad) {
        o[3] = '=';
      }
    }
    return size;
  });
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode_with(bytes, kStd, true); }

std::string base64url_encode(std::string_view bytes) {
  return encode_with(bytes, kUrlAlphabet, false);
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
