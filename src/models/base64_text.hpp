#pragma once
// Base64 of RFC 4648: the standard alphabet with "=" padding (account copies, stash entries)
// and the URL-safe alphabet without padding (the payload segment of identity tokens).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::models {

std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding required; none for any other text.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
// The size of base64url_encode's text for `n` bytes.
std::size_t base64url_encoded_size(std::size_t n);
// base64url_encode's text written at `out`, which has room for base64url_encoded_size() bytes
// and does not overlap `bytes`; the end of what was written.
char* base64url_encode_to(std::string_view bytes, char* out);
// URL-safe alphabet; padding optional.
std::optional<std::string> base64url_decode(std::string_view text);
// URL-safe alphabet, strict: no "=", no lone trailing character, unused low bits zero.
std::optional<std::string> base64url_decode_unpadded(std::string_view text);
// Standard alphabet, strict, without padding.
std::optional<std::string> base64_decode_unpadded(std::string_view text);
// URL-safe alphabet, strict, with the canonical "=" padding required.
std::optional<std::string> base64url_decode_padded(std::string_view text);

}  // namespace tallowby::models
