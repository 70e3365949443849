#include "proxy/listener_address.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

namespace tallowby::proxy {

namespace {

using boost::asio::ip::address;

address normalised(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// A UDP socket can be bound to `a` (port 0): the address belongs to this machine.
bool bindable(const address& a) {
  const int family = a.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  int rc = -1;
  if (a.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
    sa.sin6_scope_id = a.to_v6().scope_id();
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  ::close(fd);
  return rc == 0;
}

}  // namespace

bool ip_addrs_equivalent(const address& candidate_in, const address& listen_in) {
  const address candidate = normalised(candidate_in);
  const address listen = normalised(listen_in);
  if (candidate == listen) {
    return true;
  }
  if (listen.is_unspecified()) {
    if (listen.is_v4()) {
      if (!candidate.is_v4()) {
        return false;
      }
      return candidate.is_loopback() || candidate.is_unspecified() || bindable(candidate);
    }
    return candidate.is_loopback() || candidate.is_unspecified() || bindable(candidate);
  }
  // A listener on one address: only its family's unspecified address reaches it as well, and
  // only when that address is loopback (connecting to 0.0.0.0 or :: lands on loopback).
  if (listen.is_loopback() && candidate.is_unspecified()) {
    return candidate.is_v4() == listen.is_v4();
  }
  return false;
}

}  // namespace tallowby::proxy
