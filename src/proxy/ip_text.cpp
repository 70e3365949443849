#include "proxy/ip_text.hpp"

#include <boost/asio/ip/address.hpp>

namespace tallowby::proxy {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) {
    return std::nullopt;
  }
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

}  // namespace

std::optional<std::string> canonical_ip(std::string_view text) {
  auto a = parse(text);
  if (!a) {
    return std::nullopt;
  }
  return a->to_string();
}

bool is_loopback_ip(std::string_view text) {
  auto a = parse(text);
  if (!a) {
    return false;
  }
  return a->is_v4() ? (a->to_v4().to_uint() >> 24) == 127
                    : a->to_v6() == ip::address_v6::loopback();
}

}  // namespace tallowby::proxy
