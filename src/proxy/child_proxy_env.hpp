#pragma once
// The environment entries that hand the user's outbound proxy to a child process (an MCP
// server, a tool's command line).

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowby::proxy {

// The entries for `proxy_url` (trimmed): for http/https "HTTPS_PROXY", "https_proxy",
// "HTTP_PROXY", "http_proxy" set to the URL; socks5 the same and socks5h written as socks5,
// both only when `allow_socks`; any other scheme or an unparsable URL gives nothing. With
// any of those, "NO_PROXY"/"no_proxy" = "localhost,127.0.0.1,::1" unless `own_env_has_no_proxy`
// (the program's environment has either) or `child_env` names NO_PROXY in any letter case.
std::vector<std::pair<std::string, std::string>> proxy_env_for_child(
    std::string_view proxy_url, bool allow_socks, const std::map<std::string, std::string>& child_env,
    bool own_env_has_no_proxy);

// Whether the process's own environment has "NO_PROXY" or "no_proxy".
bool own_env_has_no_proxy();

}  // namespace tallowby::proxy
