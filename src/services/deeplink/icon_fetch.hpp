#pragma once
// The icon of an import link, fetched for the confirmation dialog: public https hosts only,
// every redirect checked, the addresses that passed pinned for the connection, size, pixel
// dimensions, hops and time bounded, answered as a self-contained data: URL. The command
// answers null for every refusal; the provider-link reader shares the URL gate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url_text.hpp"

namespace tallowby::core {
struct ServiceEndpoints;
}

namespace tallowby::services::deeplink {

inline constexpr std::size_t kIconMaxBytes = 262144;
inline constexpr std::chrono::milliseconds kIconFetchLimit{5000};

// Trimmed, 1 to 2048 bytes, https, no credentials, no explicit port, a domain host with a dot
// that is not localhost; none otherwise.
std::optional<core::WebUrl> parse_public_https_url(std::string_view text);
// For an IPv4 or IPv6 address text; false for a text that is no address.
bool is_public_ip(std::string_view address);
// "data:<mime>;base64,<body>" when the declared type and the bytes agree on a supported image.
std::expected<std::string, std::string> image_to_data_url(const std::optional<std::string>& type,
                                                          std::string_view body);

// What the fetch reaches the network through.
struct IconFetchEnv {
  // The addresses of a host (port 443), or the resolver's failure text.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>
      resolve;
  // Whether an address may be contacted.
  std::function<bool(const std::string& address)> address_allowed;
  // The port the host is contacted on (443 outside tests).
  std::uint16_t port = 443;
  // The trust roots (PEM file); empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds limit = kIconFetchLimit;
};

// The system resolver, the public-address policy, port 443 and the system's roots; a test
// build's service-endpoints file may name fixed answers, extra allowed addresses, another port
// and other roots.
IconFetchEnv icon_fetch_env(const core::ServiceEndpoints& endpoints);

// The data: URL or the reason the icon was refused; blocks for at most `env.limit`.
std::expected<std::string, std::string> fetch_icon_data_url(const IconFetchEnv& env,
                                                            std::string_view url);

}  // namespace tallowby::services::deeplink
