#pragma once
// Whether a connection to an address would reach a listener bound to another address: the
// comparison behind the guards that keep a request from looping back into the local proxy (the
// usage-script request, the forwarder's self-forwarding check).

namespace boost::asio::ip {
class address;
}  // namespace boost::asio::ip

namespace tallowby::proxy {

// `candidate` would reach a listener bound to `listen`. IPv4-mapped IPv6 addresses compare as
// IPv4. Equal addresses match; a loopback listener also matches its family's unspecified
// address; a listener on 0.0.0.0 matches IPv4 loopback, 0.0.0.0 and this machine's own IPv4
// addresses; a listener on :: matches loopback and unspecified addresses of both families and
// this machine's own addresses. "This machine's own" is judged by binding a UDP socket to it.
bool ip_addrs_equivalent(const boost::asio::ip::address& candidate,
                         const boost::asio::ip::address& listen);

}  // namespace tallowby::proxy
