/*
 * Splits URLs into the parts needed for sending and checks that a result stays valid while later
 * URLs are parsed. Whether a text is a URI and whether it is an absolute URI are answered
 * separately, each with its own error text.
 */
#include "proxy/url_parts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::proxy {
namespace {

TEST(UrlPartsTest, PartsOfTheUrlsTheSendPathReads) {
  struct Case {
    std::string url;
    bool is_uri, is_absolute;
    std::string host_address, encoded_host_and_port, port, target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/messages?beta=true", true, true, "127.0.0.1", "127.0.0.1:8080",
       "8080", "/v1/messages?beta=true"},
      {"https://[::1]/v1", true, true, "::1", "[::1]", "", "/v1"},
      {"https://api.example.com", true, true, "api.example.com", "api.example.com", "", ""},
      // A fragment is a URI, not an absolute URI.
      {"https://api.example.com/v1#x", true, false, "api.example.com", "api.example.com", "",
       "/v1"},
      {"http://bad host/", false, false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = url_parts(c.url);
    EXPECT_EQ(p->is_uri, c.is_uri);
    EXPECT_EQ(p->is_absolute, c.is_absolute);
    // An error text is present exactly when its flag is false, so callers may test either.
    EXPECT_EQ(p->uri_error.empty(), c.is_uri);
    EXPECT_EQ(p->absolute_error.empty(), c.is_absolute);
    EXPECT_EQ(p->host_address, c.host_address);
    EXPECT_EQ(p->encoded_host_and_port, c.encoded_host_and_port);
    EXPECT_EQ(p->has_port, !c.port.empty());
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->encoded_target, c.target);
  }
}

// Holds the first result across the parse of a second URL, which would expose a result stored in a
// reused buffer.
TEST(UrlPartsTest, HeldPartsOutliveTheParseOfAnotherUrl) {
  auto first = url_parts("http://127.0.0.1:1/a");
  EXPECT_EQ(url_parts("http://127.0.0.1:1/a"), first);  // the same URL is not parsed again
  auto second = url_parts("http://127.0.0.1:2/b");
  EXPECT_EQ(first->port_number, 1);
  EXPECT_EQ(first->encoded_target, "/a");
  EXPECT_EQ(second->port_number, 2);
}

}  // namespace
}  // namespace tallowby::proxy
