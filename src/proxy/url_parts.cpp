#include "proxy/url_parts.hpp"

#include <boost/url/parse.hpp>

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
  p->scheme = std::string(u->scheme());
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
  thread_local std::shared_ptr<const UrlParts> last;
  if (!last || last->url != url) {
    last = parse_parts(url);
  }
  return last;
}

}  // namespace tallowby::proxy
