#pragma once
// The frames between the program and the usage-script engine program, over the engine's
// standard input and output: a 4-byte little-endian length (the tag and the payload), a tag
// byte and the payload. Header-only: the engine program includes it without the program's
// libraries.
//   program -> engine: 'C' script text; 'R' response body text
//   engine -> program: 'Q' request JSON; 'V' result JSON; 'E' step name, NUL, engine's text

#include <array>
#include <cstddef>
#include <cstdint>

namespace tallowby::services::usage_script::frames {

inline constexpr char kScript = 'C';
inline constexpr char kResponse = 'R';
inline constexpr char kRequest = 'Q';
inline constexpr char kValue = 'V';
inline constexpr char kError = 'E';

inline constexpr std::size_t kHeadSize = 5;

inline std::array<char, kHeadSize> head(char tag, std::size_t payload_size) {
  const auto size = static_cast<std::uint32_t>(payload_size + 1);
  return {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
          static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF), tag};
}

// The payload size a head announces; none for a head that announces no tag byte.
inline bool payload_size(const std::array<char, kHeadSize>& h, std::uint32_t& out) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(h[i]));
  };
  const std::uint32_t size = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  if (size == 0) {
    return false;
  }
  out = size - 1;
  return true;
}

}  // namespace tallowby::services::usage_script::frames
