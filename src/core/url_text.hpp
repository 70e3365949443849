#pragma once
// Web addresses as a browser reads them: the absolute-URL reading that the deep-link checks, the
// icon fetcher and the homepage derivation share (scheme and, for http and https, host folded to
// lower case, a default port dropped, tabs and line breaks removed), and the homepage a provider
// gets from its API endpoint.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::core {

enum class UrlHostKind : std::uint8_t { None, Empty, Domain, Ipv4, Ipv6 };

struct WebUrl {
  std::string scheme;  // lower case
  UrlHostKind host_kind = UrlHostKind::None;
  std::string host;  // lower case for http and https; an IPv6 literal without brackets
  std::string user;
  std::optional<std::string> password;
  std::optional<std::uint16_t> port;  // absent when not written or the scheme's default
  std::string path;                   // as written (percent escapes kept)
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_host() const { return host_kind != UrlHostKind::None; }
  // The address written out again: scheme, "//host[:port]" when there is a host, the path
  // ("/" for an http or https address without one), "?query", "#fragment".
  std::string text() const;
  // "scheme://host:port" with the scheme's default port filled in; none for an address
  // without a host (whose origin equals no other).
  std::optional<std::string> origin() const;
};

// The default port of a special scheme (http and ws 80, https and wss 443, ftp 21).
std::optional<std::uint16_t> url_default_port(std::string_view scheme);

// Reads an absolute address; the error is the reason it cannot be read.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// "https://" and the endpoint's host without a leading "api." or "api-"; none when the text is
// not an absolute address with a host.
std::optional<std::string> host_without_api_prefix(std::string_view url);

}  // namespace tallowby::core
