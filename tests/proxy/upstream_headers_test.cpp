// What of the tool's connection-level headers reaches the upstream.

#include <gtest/gtest.h>

#include "proxy/forwarder/headers.hpp"

namespace tallowby::proxy::forwarder {
namespace {

TEST(UpstreamHeaders, TheToolsHopByHopHeadersStopAtTheProxyButConnectionIsKept) {
  UpstreamHeaderPlan plan;
  plan.auth_headers = {{"authorization", "Bearer real"}};
  const HeaderList tool = {{"Proxy-Authorization", "Basic dXNlcjpzZWNyZXQ="},
                           {"connection", "keep-alive"},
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
  EXPECT_EQ(out, "connection: keep-alive\nx-kept: 1\nauthorization: Bearer real\n");
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
