#pragma once
// Reading hexadecimal digits, for the decoders of percent-escapes, chunk sizes and hex text.

namespace tallowby::core {

// The value of an ASCII hexadecimal digit of either case, or -1 for any other byte.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace tallowby::core
