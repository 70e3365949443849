#include "proxy/upstream_guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime.hpp"
#include "proxy/listener_address.hpp"
#include "proxy/url_parts.hpp"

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

}  // namespace

bool ip_addrs_equivalent(std::string_view candidate, std::string_view listen) {
  auto c = parse_ip(candidate);
  auto l = parse_ip(listen);
  return c && l && ip_addrs_equivalent(*c, *l);
}

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace upstream_guard_detail {

// A host name the check cannot decide without resolving it.
struct NameToResolve {
  std::string host;
  std::uint16_t port = 0;
  ip::address listen;
};

}  // namespace upstream_guard_detail

namespace {

using upstream_guard_detail::NameToResolve;

// The answer, or the name whose addresses decide it.
std::variant<bool, NameToResolve> listener_check(std::string_view url,
                                                 std::string_view listen_address,
                                                 std::uint16_t listen_port) {
  if (listen_port == 0) {
    return false;
  }
  const std::shared_ptr<const UrlParts> u = url_parts(url);
  if (!u->is_uri) {
    return false;
  }
  std::uint16_t port = 0;
  if (u->has_port) {
    port = u->port_number;
  } else if (u->scheme == "http") {
    port = 80;
  } else if (u->scheme == "https") {
    port = 443;
  } else {
    return false;
  }
  if (port != listen_port) {
    return false;
  }
  std::string_view la = listen_address;
  if (la.size() >= 2 && la.front() == '[' && la.back() == ']') {
    la = la.substr(1, la.size() - 2);
  }
  auto listen = parse_ip(la);
  if (!listen) {
    return false;
  }
  std::string host(u->encoded_host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return false;
  }
  if (auto ip = parse_ip(host)) {
    return ip_addrs_equivalent(*ip, *listen);
  }
  std::string lower = host;
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return ip_addrs_equivalent(ip::make_address("127.0.0.1"), *listen) ||
           ip_addrs_equivalent(ip::make_address("::1"), *listen);
  }
  return NameToResolve{std::move(host), port, *listen};
}

}  // namespace

std::optional<bool> url_points_to_listener_now(std::string_view url,
                                               std::string_view listen_address,
                                               std::uint16_t listen_port) {
  auto checked = listener_check(url, listen_address, listen_port);
  if (const bool* known = std::get_if<bool>(&checked)) {
    return *known;
  }
  return std::nullopt;
}

awaitable<bool> url_points_to_listener(std::string_view url, std::string_view listen_address,
                                       std::uint16_t listen_port) {
  auto checked = listener_check(url, listen_address, listen_port);
  if (const bool* known = std::get_if<bool>(&checked)) {
    co_return *known;
  }
  const NameToResolve& name = std::get<NameToResolve>(checked);
  ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name.host, std::to_string(name.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return false;
  }
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    if (ip_addrs_equivalent(a, name.listen)) {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace tallowby::proxy
