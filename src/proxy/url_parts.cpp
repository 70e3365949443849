#include "proxy/url_parts.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "core/unicode.hpp"

namespace tallowby::proxy {
namespace {

std::shared_ptr<const UrlParts> parse_parts(std::string_view url) {
  auto p = std::make_shared<UrlParts>();
  p->url = std::string(url);
  if (auto absolute = boost::urls::parse_absolute_uri(url)) {
    p->is_absolute = true;
  } else {
    p->absolute_error = absolute.error().message();
  }
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    p->uri_error = u.error().message();
    return p;
  }
  p->is_uri = true;
  p->has_scheme = u->has_scheme();
  // Schemes are case-insensitive: "HTTPS://" must reach TLS and port 443 like "https://".
  p->scheme = core::ascii_lower(u->scheme());
  p->encoded_host = std::string(u->encoded_host());
  p->host_address = u->host_address();
  p->encoded_host_and_port = std::string(u->encoded_host_and_port());
  p->has_port = u->has_port();
  p->port = std::string(u->port());
  p->port_number = u->port_number();
  p->encoded_target = std::string(u->encoded_target());
  return p;
}

}  // namespace

std::shared_ptr<const UrlParts> url_parts(std::string_view url) {
  // The last few URLs, most recent first: one request reads its upstream URL and, on some
  // roads, the URL it was derived from, so a single entry would be replaced on every read.
  constexpr std::size_t kKept = 4;
  thread_local std::array<std::shared_ptr<const UrlParts>, kKept> recent;
  for (std::size_t i = 0; i < kKept && recent[i]; ++i) {
    if (recent[i]->url == url) {
      std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i),
                  recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return recent[0];
    }
  }
  std::rotate(recent.begin(), recent.end() - 1, recent.end());
  recent[0] = parse_parts(url);
  return recent[0];
}

}  // namespace tallowby::proxy
