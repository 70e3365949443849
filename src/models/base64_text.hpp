#pragma once
// Base64 of RFC 4648: the standard alphabet with "=" padding (account copies, stash entries)
// and the URL-safe alphabet without padding (the payload segment of identity tokens).

#include <optional>
#include <string>
#include <string_view>

namespace tallowby::models {

std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding required; none for any other text.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; padding optional.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tallowby::models
