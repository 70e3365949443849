// Web addresses read as a browser reads them, and the homepage derived from an API endpoint.

#include "core/url_text.hpp"

#include <gtest/gtest.h>

namespace tallowby::core {
namespace {

TEST(HostWithoutApiPrefix, OneLeadingApiLabelGoes) {
  struct Case {
    const char* url;
    const char* home;  // nullptr: none
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://example.com"},
      {"https://api-eu.example.com", "https://eu.example.com"},
      {"https://apix.example.com", "https://apix.example.com"},
      {"http://API.Example.com:8080/path?q#f", "https://example.com"},
      {"https://api.api.example.com", "https://api.example.com"},
      {"https://api.", "https://"},
      {"example.com", nullptr},
      {"https://", nullptr},
      {"not a url", nullptr},
      {"custom:opaque", nullptr},
  };
  for (const auto& c : cases) {
    const auto home = host_without_api_prefix(c.url);
    if (c.home == nullptr) {
      EXPECT_FALSE(home) << c.url << " -> " << home.value_or("");
    } else {
      EXPECT_EQ(home.value_or("(none)"), c.home) << c.url;
    }
  }
}

TEST(WebUrl, ReadsAndWritesLikeABrowser) {
  const auto u = parse_web_url("  HTTPS://User:pw@Example.COM:443/a b?x=1#top\n").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "example.com");
  EXPECT_EQ(u.user, "User");
  EXPECT_EQ(u.password, "pw");
  EXPECT_FALSE(u.port);
  EXPECT_EQ(u.text(), "https://User:pw@example.com/a%20b?x=1#top");
  EXPECT_EQ(u.origin(), "https://example.com:443");
  EXPECT_EQ(parse_web_url("https://[::1]:8443").value().origin(), "https://[::1]:8443");
  EXPECT_EQ(parse_web_url("https://10.0.0.1/").value().host_kind, UrlHostKind::Ipv4);
  EXPECT_EQ(parse_web_url("https://0x7f.1/").error(), "invalid IPv4 address");
  EXPECT_EQ(parse_web_url("tallowby://V1/import").value().host, "V1");
  EXPECT_EQ(parse_web_url("tallowby:///import").value().host_kind, UrlHostKind::Empty);
  EXPECT_FALSE(parse_web_url("tallowby:v1/import").value().has_host());
  EXPECT_FALSE(parse_web_url("tallowby://x").value().origin());
  EXPECT_FALSE(parse_web_url("https://a.test:99999/"));
  EXPECT_FALSE(parse_web_url("/relative"));
}

// Each address is written back in one canonical text, or refused: the text after a colon in the
// authority is a port of 1 to 5 digits naming 1..65535, never part of the host or the path.
TEST(WebUrl, APortIsDigitsOrTheAddressIsRefused) {
  struct Case {
    const char* url;
    const char* text;  // nullptr: refused with the reader's error
  };
  const Case cases[] = {
      {"https://icons.example.com:.evil.net/x.png", nullptr},
      {"http://127.0.0.1:x8080/v1", nullptr},
      {"http://127.0.0.1:8080x/v1", nullptr},
      {"https://a.test:+443/", nullptr},
      {"https://a.test:-1/", nullptr},
      {"https://a.test:0/", nullptr},
      {"https://a.test:65536/", nullptr},
      {"https://a.test:000443/", nullptr},
      {"https://a.test:8080:90/", nullptr},
      {"https://a.test:%38%30/", nullptr},
      {"https://a.test: 80/", nullptr},
      {"https://a.test:80?x", "https://a.test:80/?x"},
      {"https://a.test:443?x", "https://a.test/?x"},
      {"https://a.test:65535/", "https://a.test:65535/"},
      {"https://a.test:08080/p", "https://a.test:8080/p"},
      {"https://a.test:/p", "https://a.test/p"},
      {"https://a.test:", "https://a.test/"},
      {"https://u:p@a.test:8443/", "https://u:p@a.test:8443/"},
      {"https://u:p@a.test/", "https://u:p@a.test/"},
      {"https://u:8443@a.test/", "https://u:8443@a.test/"},
      {"https://u@a.test:x/", nullptr},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://[::1]/", "https://[::1]/"},
      {"https://[::1]:/", "https://[::1]/"},
      {"https://[::1]x/", nullptr},
      {"https://[::1]:x/", nullptr},
      {"https://[::1/", nullptr},
      {"https://a%2Eb.test:8080/", "https://a%2eb.test:8080/"},
      {"https://a%3A80.test/", "https://a%3a80.test/"},
  };
  for (const auto& c : cases) {
    const auto u = parse_web_url(c.url);
    if (c.text == nullptr) {
      EXPECT_FALSE(u) << c.url << " -> " << (u ? u->text() : "");
    } else {
      ASSERT_TRUE(u) << c.url << ": " << u.error();
      EXPECT_EQ(u->text(), c.text) << c.url;
      // The canonical text reads back as itself.
      EXPECT_EQ(parse_web_url(u->text()).value().text(), c.text) << c.url;
    }
  }
  EXPECT_EQ(parse_web_url("https://icons.example.com:.evil.net/x.png").error(),
            "invalid port number");
}

}  // namespace
}  // namespace tallowby::core
