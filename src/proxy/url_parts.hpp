#pragma once
// The parts of an upstream URL that the send path reads, parsed once for each of the few URLs a
// thread saw last: every request to one provider names the same URLs, and each step (the
// self-loop guard, the vendor host tests, the raw road's check, the raw client's target) would
// otherwise parse them again.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tallowby::proxy {

struct UrlParts {
  std::string url;
  // Parses as a URI (a fragment allowed); the parser's message otherwise.
  bool is_uri = false;
  std::string uri_error;
  // Parses as an absolute URI (no fragment); the parser's message otherwise.
  bool is_absolute = false;
  std::string absolute_error;
  // Of the URI form; empty when it does not parse.
  bool has_scheme = false;
  std::string scheme;
  std::string encoded_host;           // as written (IPv6 in brackets)
  std::string host_address;           // decoded, without brackets
  std::string encoded_host_and_port;  // as written
  bool has_port = false;
  std::string port;                   // as written
  std::uint16_t port_number = 0;
  std::string encoded_target;  // path and query as written
};

// Shared, so a caller may hold it across a suspension while another request parses another URL.
std::shared_ptr<const UrlParts> url_parts(std::string_view url);

}  // namespace tallowby::proxy
