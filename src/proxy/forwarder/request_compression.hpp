#pragma once
// Large JSON request bodies for the maker's own API hosts leave zstd-compressed.

#include <span>
#include <string>
#include <string_view>

#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::forwarder {

// Compresses `body` (zstd level 3, one frame) when it is at least 32 KiB, `url` is https on one
// of `hosts` (exact, ASCII case-insensitive), no content-encoding is set, the first
// content-type is visible ASCII containing application/json, and the result is smaller. Then
// content-encoding becomes "zstd" and every content-length goes. Otherwise nothing changes.
// Returns whether it compressed.
bool compress_request_body(std::string_view url, HeaderList& headers, std::string& body,
                           std::span<const std::string> hosts);

}  // namespace tallowby::proxy::forwarder
