#pragma once
// The request layer in front of every proxy route that keeps web pages out: a request with an
// "Origin" header is refused (except on the Claude Desktop routes), and on a local connection
// the "Host" must name a local host, an address or the user's configured client host.

#include <optional>
#include <string>
#include <string_view>

#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {

struct ConnectionInfo {
  std::string peer_address;                  // IP literal
  std::optional<std::string> local_address;  // absent when it could not be read
};

// Nothing when the request may pass, else the reason it is refused.
std::optional<std::string_view> check_browser_request(
    std::string_view path, const HeaderList& headers, std::string_view listen_address,
    const std::optional<ConnectionInfo>& conn, const std::optional<std::string>& client_host);

// The 403 body for a refusal.
std::string browser_guard_body(std::string_view reason);

}  // namespace tallowby::proxy
