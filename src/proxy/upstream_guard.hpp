#pragma once
// Refuses an upstream URL that points back at the proxy's own listener (a provider whose base
// URL is the proxy would loop a request forever). Passes whenever it cannot decide.

#include <cstdint>
#include <string_view>

#include "core/async.hpp"

namespace tallowby::proxy {

// True when `url` reaches the listener at `listen_address`:`listen_port` (names are resolved).
awaitable<bool> url_points_to_listener(std::string_view url, std::string_view listen_address,
                                       std::uint16_t listen_port);

inline constexpr std::string_view kSelfLoopText =
    "Upstream URL points to Tallowby's own proxy listener. Set the provider base URL to the real "
    "upstream service.";

}  // namespace tallowby::proxy
