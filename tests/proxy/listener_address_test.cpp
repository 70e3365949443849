// Whether a connection to one address reaches a listener bound to another.

#include "proxy/listener_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

namespace tallowby::proxy {
namespace {

TEST(ListenerAddress, Equivalence) {
  struct Case {
    const char* candidate;
    const char* listen;
    bool reaches;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "0.0.0.0", true},
      {"0.0.0.0", "127.0.0.1", true},
      {"127.0.0.1", "0.0.0.0", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::1", "::", true},
      {"::", "::1", true},
      {"127.0.0.1", "::", true},
      {"::1", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.1", false},
      {"0.0.0.0", "::1", false},
      {"::", "127.0.0.1", false},
      {"::1", "0.0.0.0", false},
      // Documentation addresses belong to no machine: a UDP socket cannot be bound to them.
      {"192.0.2.1", "0.0.0.0", false},
      {"2001:db8::1", "::", false},
      {"192.0.2.1", "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip_addrs_equivalent(boost::asio::ip::make_address(c.candidate),
                                  boost::asio::ip::make_address(c.listen)),
              c.reaches)
        << c.candidate << " -> " << c.listen;
  }
}

}  // namespace
}  // namespace tallowby::proxy
