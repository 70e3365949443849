// What of the tool's connection-level headers reaches the upstream.

#include <gtest/gtest.h>

#include "proxy/forwarder/headers.hpp"

namespace tallowby::proxy::forwarder {
namespace {

// Names are matched without regard to case, and both Connection values count: "X-Secret" is
// dropped because the second one lists "x-secret", although it is no hop-by-hop header by itself.
TEST(UpstreamHeaders, TheToolsHopByHopHeadersAndThoseConnectionNamesStopAtTheProxy) {
  UpstreamHeaderPlan plan;
  plan.auth_headers = {{"authorization", "Bearer real"}};
  const HeaderList tool = {{"Proxy-Authorization", "Basic dXNlcjpzZWNyZXQ="},
                           {"connection", "keep-alive"},
                           {"Connection", "x-secret, X-Api-Key"},
                           {"X-Secret", "1"},
                           {"x-api-key", "PROXY_MANAGED"},
                           {"keep-alive", "timeout=5"},
                           {"proxy-connection", "keep-alive"},
                           {"PROXY-AUTHENTICATE", "Basic"},
                           {"te", "trailers"},
                           {"trailer", "x-checksum"},
                           {"upgrade", "h2c"},
                           {"x-kept", "1"}};
  std::string out;
  for (const Header& h : build_upstream_headers(tool, plan)) {
    out += h.name + ": " + h.value + "\n";
  }
  // Comparing the joined text also fixes the order and rules out extras: the tool's surviving
  // header comes first, then the plan's own authorization instead of the tool's proxy credentials.
  EXPECT_EQ(out, "x-kept: 1\nauthorization: Bearer real\n");
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
