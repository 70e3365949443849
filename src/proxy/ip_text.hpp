#pragma once
// IP literals as text, for the proxy's local-or-remote decisions: the canonical form (an
// IPv4-mapped IPv6 address counts as its IPv4 address) and the loopback test.

#include <optional>
#include <string>
#include <string_view>

namespace tallowby::proxy {

// The canonical text of an IP literal, or none when `text` is not one.
std::optional<std::string> canonical_ip(std::string_view text);
// 127.0.0.0/8 or ::1; IPv4-mapped addresses count as IPv4.
bool is_loopback_ip(std::string_view text);

}  // namespace tallowby::proxy
