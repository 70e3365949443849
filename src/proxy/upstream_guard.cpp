#include "proxy/upstream_guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace tallowby::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

std::optional<ip::address> parse_ip(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) {
    return std::nullopt;
  }
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool first_byte_127(const ip::address& a) {
  return a.is_v4() && (a.to_v4().to_uint() >> 24) == 127;
}

// The address belongs to this machine: a UDP socket binds to it.
bool binds_locally(const ip::address& a) {
  asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(a.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  if (ec) {
    return false;
  }
  socket.bind(ip::udp::endpoint(a, 0), ec);
  boost::system::error_code ignored;
  socket.close(ignored);
  return !ec;
}

bool equivalent(const ip::address& candidate, const ip::address& listen) {
  if (candidate == listen) {
    return true;
  }
  if (listen.is_v4()) {
    if (candidate.is_v6()) {
      return false;
    }
    if (!listen.is_unspecified()) {
      return candidate.is_unspecified() && first_byte_127(listen);
    }
    return first_byte_127(candidate) || candidate.is_unspecified() || binds_locally(candidate);
  }
  if (!listen.is_unspecified()) {
    return candidate.is_v6() && candidate.is_unspecified() &&
           listen.to_v6() == ip::address_v6::loopback();
  }
  if (candidate.is_v4()) {
    return first_byte_127(candidate) || candidate.is_unspecified() || binds_locally(candidate);
  }
  return candidate.is_unspecified() || candidate.to_v6() == ip::address_v6::loopback() ||
         binds_locally(candidate);
}

}  // namespace

bool ip_addrs_equivalent(std::string_view candidate, std::string_view listen) {
  auto c = parse_ip(candidate);
  auto l = parse_ip(listen);
  return c && l && equivalent(*c, *l);
}

awaitable<bool> url_points_to_listener(std::string_view url, std::string_view listen_address,
                                       std::uint16_t listen_port) {
  if (listen_port == 0) {
    co_return false;
  }
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    co_return false;
  }
  std::uint16_t port = 0;
  if (u->has_port()) {
    port = u->port_number();
  } else if (u->scheme() == "http") {
    port = 80;
  } else if (u->scheme() == "https") {
    port = 443;
  } else {
    co_return false;
  }
  if (port != listen_port) {
    co_return false;
  }
  std::string_view la = listen_address;
  if (la.size() >= 2 && la.front() == '[' && la.back() == ']') {
    la = la.substr(1, la.size() - 2);
  }
  auto listen = parse_ip(la);
  if (!listen) {
    co_return false;
  }
  std::string host(u->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    co_return false;
  }
  if (auto ip = parse_ip(host)) {
    co_return equivalent(*ip, *listen);
  }
  std::string lower = host;
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    co_return equivalent(ip::make_address("127.0.0.1"), *listen) ||
        equivalent(ip::make_address("::1"), *listen);
  }
  ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return false;
  }
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    if (equivalent(a, *listen)) {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace tallowby::proxy
