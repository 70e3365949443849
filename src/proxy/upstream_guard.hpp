#pragma once
// Refuses an upstream URL that points back at the proxy's own listener (a provider whose base
// URL is the proxy would loop a request forever). Passes whenever it cannot decide.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/async.hpp"

namespace tallowby::proxy {

// Whether a connection to the IP literal `candidate` reaches a listener bound to the IP literal
// `listen` (IPv4-mapped IPv6 counts as IPv4; a wildcard listener is reached through loopback and
// through this machine's own addresses, found by binding a UDP socket to the candidate). False
// when either is not an IP literal.
bool ip_addrs_equivalent(std::string_view candidate, std::string_view listen);

// True when `url` reaches the listener at `listen_address`:`listen_port` (names are resolved).
awaitable<bool> url_points_to_listener(std::string_view url, std::string_view listen_address,
                                       std::uint16_t listen_port);
// The same answer without a coroutine, when it needs no name resolution; none when the URL's
// host is a name other than localhost (the coroutine then resolves it).
std::optional<bool> url_points_to_listener_now(std::string_view url,
                                               std::string_view listen_address,
                                               std::uint16_t listen_port);

inline constexpr std::string_view kSelfLoopText =
    "Upstream URL points to Tallowby's own proxy listener. Set the provider base URL to the real "
    "upstream service.";

}  // namespace tallowby::proxy
