#pragma once
// Undoes the content-encoding of a whole body in memory (gzip, deflate, Brotli, Zstandard,
// stacked in any order), never producing more than the caller's limit. Used for request bodies a
// tool sent compressed and for upstream answers that must be read as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {

struct ContentDecodeError {
  enum class Kind : std::uint8_t { Io, TooLarge } kind = Kind::Io;
  std::string text;         // Io: the decoder's message
  std::uint64_t limit = 0;  // TooLarge
  std::string display() const;
};

using DecodeOutcome = std::expected<std::string, ContentDecodeError>;

// Every visible content-encoding value, trimmed, joined with ", ", lower-cased; none when that
// holds no token besides "identity".
std::optional<std::string> content_encoding_of(const HeaderList& headers);
// At least one token, and all of them supported.
bool is_supported_content_encoding(std::string_view header);
// None when there is no token or one is unsupported (nothing decoded); else the decoded bytes or
// the failure. `limit` bounds every step's output.
std::optional<DecodeOutcome> decode_content_encoding(std::string_view header, std::string_view body,
                                                     std::uint64_t limit);

}  // namespace tallowby::proxy
