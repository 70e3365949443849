#pragma once
// Who may use a proxy that listens on a network address: local clients as before, clients on
// other machines only with the proxy access token (`Authorization: Bearer` or `x-api-key`). The
// token is made once, 0600, in the application directory, when the proxy first starts on such
// an address. Called by the proxy server before the browser guard.

#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/result.hpp"
#include "proxy/browser_guard.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {

inline constexpr std::string_view kAccessTokenFileName = "proxy_access_token";
inline constexpr std::string_view kRemoteTokenRequired =
    "remote clients must present the proxy access token";

// Equal length and equal bytes; for equal lengths the time does not depend on where they differ.
bool same_text_constant_time(std::string_view a, std::string_view b);

// "localhost" (any case, brackets and blanks allowed) or a loopback IP literal.
bool is_loopback_listen_address(std::string_view listen_address);

// The stored token, or a new one (32 random bytes, base64url without padding) written 0600.
Result<std::string> load_or_create_access_token(const core::fs::Path& file);

// The connection comes from this machine: a loopback peer, or a peer whose address is the
// connection's own local address.
bool is_local_connection(const ConnectionInfo& conn);

// Nothing when the request may pass; else the refusal reason. Local listen addresses and local
// connections always pass; a remote one needs `token` (non-empty) in one of the two headers.
std::optional<std::string_view> check_remote_access(std::string_view listen_address,
                                                    const ConnectionInfo& conn,
                                                    const HeaderList& headers,
                                                    std::string_view token);

}  // namespace tallowby::proxy
