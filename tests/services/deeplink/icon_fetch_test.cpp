// The link icon fetcher against a loopback HTTPS site whose certificate comes from an authority
// made at test time (verification stays on): redirects, size and type limits, the address
// policy and the time limit.

#include "services/deeplink/icon_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/service_endpoints.hpp"
#include "models/base64_text.hpp"
#include "test_pki.hpp"

namespace tallowby::services::deeplink {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the icon fetcher against a small HTTPS site on a loopback thread, then checks the URL,
// address and image rules directly. The fixture creates the certificates, starts the site, writes
// the authority to a temporary file and builds an environment that points the test host names at
// that site. A test registers its replies by path and then fetches, so a request goes through name
// lookup, TLS and redirects as usual. The reply map and the stop flag are shared by the test
// thread and the serving thread under one mutex.
struct Reply {
  std::string head;  // status line and headers, without the blank line
  std::string body;
  // When set, the request is read but gets no answer, and the connection is held until the site
  // shuts down.
  bool stall = false;
};

// One connection at a time; each request's path picks its reply (404 when unknown).
class IconSite {
 public:
  // Port 0 lets the system choose a free port, which `port()` reads back from the acceptor.
  explicit IconSite(const tallowby::testing::Pki& pki)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate(asio::buffer(pki.cert_pem), asio::ssl::context::pem);
    ctx_.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
    // Started last, because the new thread uses the certificate and key at its first handshake.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag is set first, then a stalled reply is woken, then a throwaway
  // connection releases the blocking accept. Without that connection `join()` could wait forever.
  ~IconSite() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }

 private:
  void serve() {
    while (true) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      {
        // The lock ends with this block because `answer()` takes the same mutex, which is not
        // recursive.
        std::lock_guard lock(mu_);
        if (stopping_) {
          return;
        }
      }
      if (!ec) {
        answer(std::move(s));
      }
    }
  }
  void answer(tcp::socket s) {
    boost::system::error_code ec;
    asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      return;
    }
    asio::streambuf buf;
    asio::read_until(tls, buf, "\r\n\r\n", ec);
    if (ec) {
      return;
    }
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const auto sp1 = head.find(' ');
    // Takes what lies between the first two spaces. In "GET /r3?x=1 HTTP/1.1" they are at 3 and
    // 11, so 7 characters from position 4 give "/r3?x=1"; the query is part of the key.
    const std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
    Reply r{"HTTP/1.1 404 Not Found\r\nContent-Length: 0", "", false};
    {
      std::unique_lock lock(mu_);
      if (auto it = replies_.find(path); it != replies_.end()) {
        // Copied, so that the reply can be sent after the lock is released.
        r = it->second;
      }
      if (r.stall) {
        // Waiting releases the mutex, which lets the destructor set the flag; the predicate also
        // covers a flag that was set before the wait began.
        wake_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
    // `head` has no final line break, so the header block is finished here. Closing the connection
    // marks the end of a body sent without a length.
    const std::string out = r.head + "\r\nConnection: close\r\n\r\n" + r.body;
    asio::write(tls, asio::buffer(out), ec);
    tls.shutdown(ec);
  }

  // Declared before the acceptor, which is constructed on it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::mutex mu_;  // guards replies_ and stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::thread thread_;
};

// Most significant byte first, as PNG stores its numbers: 13 becomes 00 00 00 0D.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Builds just the start of a PNG: 8 signature bytes, 4 of length, 4 of chunk name and 4 for each
// side make 24, then zeros up to `size`. Taking the larger size means the header is never cut.
std::string png(std::uint32_t w, std::uint32_t h, std::size_t size = 33) {
  std::string b = "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(w) + be32(h);
  b.resize(std::max(size, b.size()), '\0');
  return b;
}

Reply ok(std::string type, std::string body, bool length = true) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type;
  if (length) {
    // The size must be read before the body is moved into the reply below.
    head += "\r\nContent-Length: " + std::to_string(body.size());
  }
  return {head, std::move(body), false};
}

Reply redirect(const std::string& location) {
  return {"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0", "", false};
}

class IconFetch : public ::testing::Test {
 protected:
  IconFetch() {
    // The process id and test name keep tests running at the same time from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("icon-ca-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    ca_file_ = (dir / "ca.pem").string();
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is used.
    std::ofstream(ca_file_) << pki_.ca_pem;
    core::ServiceEndpoints ep;
    // One host maps to the loopback site; the other has a public and a private address.
    ep.deeplink_icon_hosts = "upstream.test=127.0.0.1,mixed.test=93.184.216.34 10.0.0.1";
    // Loopback is not a public address, so without this exception the fetcher would refuse the
    // test site.
    ep.deeplink_icon_allowed_addresses = "127.0.0.1";
    ep.deeplink_icon_port = std::to_string(site_.port());
    ep.deeplink_icon_ca_file = ca_file_;
    env_ = icon_fetch_env(ep);
  }
  ~IconFetch() override { std::filesystem::remove_all(std::filesystem::path(ca_file_).parent_path()); }

  std::string fetch(const std::string& url) {
    auto r = fetch_icon_data_url(env_, url);
    return r ? *r : "error: " + r.error();
  }

  // Declared before `site_`, which loads its certificate and key from it.
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  IconSite site_{pki_};
  std::string ca_file_;
  IconFetchEnv env_;
};

TEST_F(IconFetch, RedirectsAreFollowedThreeTimesAndCheckedEachTime) {
  const std::string icon = png(16, 16);
  site_.set("/icon.png", ok("image/png", icon));
  // From "/r1" the path is r1, r2, r3, icon.png, which is three redirects and still allowed.
  // Starting at "/r4" adds a fourth and fails.
  site_.set("/r1", redirect("https://upstream.test/r2"));
  site_.set("/r2", redirect("/r3?x=1"));  // relative to the current address
  site_.set("/r3?x=1", redirect("icon.png"));
  site_.set("/r4", redirect("https://upstream.test/r1"));
  site_.set("/to-http", redirect("http://upstream.test/icon.png"));
  site_.set("/no-location", {"HTTP/1.1 301 Moved\r\nContent-Length: 0", "", false});
  EXPECT_EQ(fetch("https://upstream.test/r1"), "data:image/png;base64," + models::base64_encode(icon));
  EXPECT_EQ(fetch("https://upstream.test/r4"), "error: too many redirects");
  EXPECT_EQ(fetch("https://upstream.test/to-http"), "error: redirect target is not allowed");
  EXPECT_EQ(fetch("https://upstream.test/no-location"), "error: redirect without a Location");
  EXPECT_EQ(fetch("https://upstream.test/missing"), "error: HTTP 404 Not Found");
}

TEST_F(IconFetch, SizeLimitWithAndWithoutALength) {
  // The limit is inclusive. The variants without a length show that it also holds when the size is
  // known only from the bytes received.
  site_.set("/exact", ok("image/png", png(1, 1, kIconMaxBytes)));
  site_.set("/over", ok("image/png", png(1, 1, kIconMaxBytes + 1)));
  site_.set("/exact-close", ok("image/png", png(1, 1, kIconMaxBytes), false));
  site_.set("/over-close", ok("image/png", png(1, 1, kIconMaxBytes + 1), false));
  EXPECT_TRUE(fetch("https://upstream.test/exact").starts_with("data:image/png;base64,"));
  EXPECT_TRUE(fetch("https://upstream.test/exact-close").starts_with("data:image/png;base64,"));
  EXPECT_EQ(fetch("https://upstream.test/over"), "error: response is larger than 256 KB");
  EXPECT_EQ(fetch("https://upstream.test/over-close"), "error: response is larger than 256 KB");
}

TEST_F(IconFetch, AddressesAndTimeLimit) {
  // One private address is enough to refuse the host, although the first one listed is public.
  EXPECT_EQ(fetch("https://mixed.test/icon.png"),
            "error: mixed.test resolves to non-public address 10.0.0.1");
  EXPECT_EQ(fetch("https://unknown.test/icon.png"), "error: DNS lookup failed: Name or service not known");
  EXPECT_EQ(fetch("http://upstream.test/icon.png"), "error: URL is not an allowed https address");
  site_.set("/stall", {"", "", true});
  // Shortened so that the stalled reply ends the test quickly; the default of five seconds is
  // checked on a separate environment below.
  env_.limit = std::chrono::milliseconds(300);
  EXPECT_EQ(fetch("https://upstream.test/stall"), "error: timed out");
  EXPECT_EQ(icon_fetch_env(core::ServiceEndpoints{}).limit, std::chrono::seconds(5));
}

TEST(IconGate, PublicHttpsAddressesOnly) {
  const char* refused[] = {
      "http://icons.example.com/a.png",   "https://user@icons.example.com/a.png",
      "https://icons.example.com:8443/a", "https://93.184.216.34/a.png",
      "https://[2606:2800::1]/a.png",     "https://localhost/a.png",
      "https://x.localhost./a.png",       "https://intranet/a.png",
      "",                                 "https://127.1/a.png",
  };
  for (const char* url : refused) {
    EXPECT_FALSE(parse_public_https_url(url)) << url;
  }
  // Blanks are trimmed, the host is put in lower case and the default port is dropped, while query
  // and fragment stay.
  EXPECT_EQ(parse_public_https_url(" https://Icons.Example.com:443/a.png?q=1#f ")->text(),
            "https://icons.example.com/a.png?q=1#f");
  // The host is acceptable here, so the length of 18 + 2048 characters is what gets it refused.
  EXPECT_FALSE(parse_public_https_url("https://a.example/" + std::string(2048, 'x')));
}

TEST(IconGate, PublicAddresses) {
  struct Case {
    const char* ip;
    bool ok;
  };
  const Case cases[] = {
      {"93.184.216.34", true},   {"0.1.2.3", false},       {"10.1.1.1", false},
      {"127.0.0.1", false},      {"100.64.0.1", false},    {"100.128.0.1", true},
      {"169.254.1.1", false},    {"172.16.0.1", false},    {"172.32.0.1", true},
      {"192.168.1.1", false},    {"192.0.0.8", false},     {"192.0.2.1", false},
      {"198.51.100.1", false},   {"203.0.113.9", false},   {"224.0.0.1", false},
      {"2606:2800:220:1::", true}, {"::1", false},         {"fe80::1", false},
      {"fd00::1", false},        {"::ffff:8.8.8.8", false}, {"64:ff9b::808:808", true},
      {"64:ff9b::a00:1", false}, {"2002:0808:0808::", true}, {"2002:0a00:0001::", false},
      {"2001:db8::1", false},    {"2001:100::1", false},   {"2001:4860::8888", true},
      {"not an ip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_ip(c.ip), c.ok) << c.ip;
  }
}

TEST(IconData, TypesMustMatchTheBytes) {
  // Keeps the part before the comma, so rows compare the media type and not the encoded bytes.
  auto data = [](std::optional<std::string> type, const std::string& body) {
    auto r = image_to_data_url(type, body);
    return r ? r->substr(0, r->find(',')) : "error: " + r.error();
  };
  // The explicit lengths are needed because these literals contain zero bytes, at which a plain
  // conversion to a string would stop.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + be32(0x00104A46).substr(0, 2) +
                           std::string(14, '\0') +
                           std::string("\xFF\xC0\x00\x11\x08\x00\x20\x00\x40", 9) +
                           std::string(8, '\0');
  const std::string svg = "\xEF\xBB\xBF\n\n  <svg xmlns='http://www.w3.org/2000/svg'/>";
  struct Case {
    std::optional<std::string> type;
    std::string body;
    std::string want;
  };
  // The declared type is matched without its parameters and regardless of case, and "image/jpg"
  // comes out as "image/jpeg". It must then agree with the type found in the bytes. A side of 4096
  // passes, while 4097 or 0 is refused even when the other side is fine.
  const Case cases[] = {
      {"IMAGE/JPG; charset=binary", jpeg, "data:image/jpeg;base64"},
      {"image/png", svg, "error: content type image/png does not match the file (image/svg+xml)"},
      {"image/svg+xml", svg, "data:image/svg+xml;base64"},
      {"image/svg+xml", svg + "\xff", "error: SVG is not valid UTF-8"},
      {std::nullopt, png(1, 1), "error: unsupported content type None"},
      {"text/html", png(1, 1), "error: unsupported content type Some(\"text/html\")"},
      {"image/png", "GIF89a....", "error: content is not a supported image"},
      {"image/png", png(4096, 4096), "data:image/png;base64"},
      {"image/png", png(4097, 10), "error: image is 4097\u00d710"},
      {"image/png", png(0, 10), "error: image is 0\u00d710"},
      {"image/png", std::string("\x89PNG\r\n\x1a\n", 8) + "short", "error: cannot read image dimensions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data(c.type, c.body), c.want) << c.want;
  }
}

}  // namespace
}  // namespace tallowby::services::deeplink
