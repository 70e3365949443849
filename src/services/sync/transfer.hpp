#pragma once
// What the WebDAV and S3 clients share on the wire: the size-scaled time-out, the announced
// length and etag as they may be used, and reading a body under a byte limit with a wait for
// each piece.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::services::sync {

// The HTTP layer's names, also where a unit (a unity batch) declares services::proxy first.
namespace proxy = ::tallowby::proxy;

// 300 s plus one second for every full 16 KiB.
std::chrono::milliseconds transfer_timeout(std::uint64_t bytes);

// A content-length of visible ASCII: an optional "+", then digits that fit 64 bits; none
// otherwise.
std::optional<std::uint64_t> announced_content_length(const proxy::HeaderList& headers);
// The etag as received (quotes kept) when it is visible ASCII or tab.
std::optional<std::string> usable_etag(const proxy::HeaderList& headers);

struct BodyReadError {
  enum class Kind : std::uint8_t { TooLarge, Stalled, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // the client's, for Failed
};
// The whole body, refused as soon as it would pass `max_bytes`; a piece that takes longer than
// `piece_wait` ends the read.
awaitable<std::expected<std::string, BodyReadError>> read_body_bounded(
    proxy::UpstreamBody body, std::uint64_t max_bytes, std::chrono::milliseconds piece_wait);

}  // namespace tallowby::services::sync
