#pragma once
// Resume commands of the session browser run in a terminal: the proxy prefix they get, and the
// refusal of the commands this platform does not open.

#include <optional>
#include <string>
#include <string_view>

namespace tallowby::services::terminal {

// The command with the global proxy's variables in front ("NAME='value' ... command"); the
// command unchanged without a proxy, for a proxy URL carrying credentials, or when the URL gives
// no variables. SOCKS proxies count only for Antigravity commands ("agy ...").
std::string add_proxy_env_to_resume_command(std::string_view command,
                                            const std::optional<std::string>& proxy_url);

// Whether a proxy URL carries credentials (a user name, or any password).
bool proxy_url_has_credentials(std::string_view url);

// Whether the command has the form of an Antigravity resume command of a private data folder.
bool looks_like_agy_private_resume(std::string_view command);

}  // namespace tallowby::services::terminal
