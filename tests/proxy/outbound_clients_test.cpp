// The outbound clients: proxy URL checks, redaction and the loopback rule; the loop guard
// against the local proxy's own port; requests through an in-test HTTP proxy and SOCKS5 proxy
// on loopback; the adoption of a rebuilt system-proxy client; the listener registry; and who
// may use a proxy listening on a network address.

#include "proxy/outbound_clients.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <thread>

#include "core/scoped_temp_home.hpp"
#include "proxy/remote_access.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

TEST(OutboundUrlRulesTest, RedactionShowsSchemeHostAndPortOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@proxy.example:8080/path?q=1", "http://proxy.example:8080"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"https://proxy.example", "https://proxy.example"},
      {"not a url at all, 27 bytes", "not a url at all, 27..."},
      {"short junk", "short junk"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(redact_proxy_url(in), out) << in;
  }
}

TEST(OutboundUrlRulesTest, LoopbackRule) {
  for (const char* yes : {"http://127.5.6.7/", "http://[::1]:8080/", "http://[::ffff:127.0.0.1]/",
                          "http://LOCALHOST./", "http://api.localhost/"}) {
    EXPECT_TRUE(is_loopback_url(yes)) << yes;
  }
  for (const char* no : {"http://localhost.example/", "::not a url", "http://10.0.0.1/",
                         "http://[::ffff:10.0.0.1]/"}) {
    EXPECT_FALSE(is_loopback_url(no)) << no;
  }
}

class OutboundClientsTest : public RuntimeTest {
 protected:
  std::shared_ptr<OutboundClients> make(std::map<std::string, std::string> env = {}) {
    return OutboundClients::create(rt_, [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }
};

TEST_F(OutboundClientsTest, ProxyUrlChecksRefuseBeforeAnythingChanges) {
  auto clients = make();
  ASSERT_TRUE(clients->init_global_http_client("socks5://127.0.0.1:1080"));
  const std::uint64_t generation = clients->generation();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"socks4://127.0.0.1:1080",
       "Invalid proxy scheme 'socks4' in URL 'socks4://127.0.0.1:1080'. Supported: http, https, "
       "socks5, socks5h"},
      {"127.0.0.1:7890", "Invalid proxy URL '127.0.0.1:7890'"},
  };
  for (const auto& [url, text] : refused) {
    auto r = clients->init_global_http_client(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with(text)) << r.error();
  }
  EXPECT_EQ(clients->global_proxy_url(), std::optional<std::string>("socks5://127.0.0.1:1080"));
  EXPECT_EQ(clients->generation(), generation);
  ASSERT_TRUE(clients->init_global_http_client("   "));
  EXPECT_EQ(clients->global_proxy_url(), std::nullopt);
}

TEST_F(OutboundClientsTest, SystemProxyIsBypassedOnlyWhenItNamesTheLocalProxysPort) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::uint16_t> recorded_port;
    bool bypassed;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", "http://127.0.0.1:15721"}}, std::nullopt, true},
      {{{"HTTP_PROXY", "http://localhost"}}, std::nullopt, false},
      {{{"HTTP_PROXY", "http://127.0.0.1:15721"}}, 15800, false},
      {{{"https_proxy", "127.0.0.1:15800"}}, 15800, true},
      {{{"ALL_PROXY", "  "}, {"all_proxy", "socks5://[::1]:15800"}}, 15800, true},
      {{{"HTTP_PROXY", "http://10.1.1.1:15721"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto clients = make(c.env);
    if (c.recorded_port) {
      clients->set_local_proxy_port(*c.recorded_port);
    }
    EXPECT_EQ(clients->system_proxy_points_to_local_proxy(), c.bypassed)
        << c.env.begin()->first << "=" << c.env.begin()->second;
  }
}

TEST_F(OutboundClientsTest, RebuiltClientIsDroppedWhenTheUserChangedTheProxyMeanwhile) {
  auto clients = make();
  ASSERT_TRUE(clients->init_global_http_client(std::nullopt));
  auto rebuilt = clients->rebuild_system_proxy_client();
  ASSERT_TRUE(rebuilt);
  ASSERT_TRUE(clients->init_global_http_client("http://127.0.0.1:9"));
  const auto generation = clients->generation();
  clients->adopt_system_proxy_client(rebuilt->first, rebuilt->second);
  EXPECT_EQ(clients->generation(), generation);
  EXPECT_NE(clients->global_http_client(), rebuilt->first);
  EXPECT_FALSE(clients->rebuild_system_proxy_client()) << "an explicit proxy is never rebuilt";

  ASSERT_TRUE(clients->init_global_http_client(std::nullopt));
  auto again = clients->rebuild_system_proxy_client();
  clients->adopt_system_proxy_client(again->first, again->second);
  EXPECT_EQ(clients->global_http_client(), again->first);
}

TEST_F(OutboundClientsTest, SharedVariantsAreReusedUntilTheGlobalClientChanges) {
  auto clients = make();
  ASSERT_TRUE(clients->init_global_http_client(std::nullopt));
  auto a = clients->shared_http_client(false);
  ASSERT_TRUE(a);
  EXPECT_EQ(*clients->shared_http_client(false), *a);
  ASSERT_TRUE(clients->init_global_http_client("http://127.0.0.1:9"));
  auto b = clients->shared_http_client(false);
  EXPECT_NE(*b, *a);
  EXPECT_EQ((*b)->options().proxy, "http://127.0.0.1:9");

  auto https_only = clients->shared_http_client(true);
  HttpClientRequest req;
  req.url = "http://127.0.0.1:9/";
  auto sent = run((*https_only)->send(std::move(req)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "URL scheme is not allowed");
}

TEST_F(OutboundClientsTest, ListenerRegistryKeepsOneEntryPerRegistration) {
  auto clients = make();
  {
    auto first = clients->register_listener("127.0.0.1", 15721);
    auto second = clients->register_listener("127.0.0.1", 15721);
    EXPECT_EQ(clients->listener_endpoints().size(), 2u);
    { auto gone = std::move(first); }
    EXPECT_EQ(clients->listener_endpoints(), (std::vector<ListenerEndpoint>{{"127.0.0.1", 15721}}));
  }
  EXPECT_TRUE(clients->listener_endpoints().empty());
}

TEST_F(OutboundClientsTest, ListenerReleaseRemovesOnlyItsExactEntry) {
  auto clients = make();
  auto loopback = clients->register_listener("127.0.0.1", 15721);
  auto named = clients->register_listener("localhost", 15721);
  auto other = clients->register_listener("127.0.0.1", 15722);
  { auto gone = std::move(loopback); }
  // The last entry takes the released entry's place.
  EXPECT_EQ(clients->listener_endpoints(),
            (std::vector<ListenerEndpoint>{{"127.0.0.1", 15722}, {"localhost", 15721}}));
  ListenerRegistration empty;
  { auto moved_from = std::move(empty); }
  EXPECT_EQ(clients->listener_endpoints().size(), 2u);
}

// ---- requests through proxies on loopback ----

// A minimal forward proxy: answers an absolute-form request itself (recording its line), or
// tunnels a SOCKS5 connection to the requested address.
class LoopbackProxy {
 public:
  enum class Kind { Http, Socks5 };
  LoopbackProxy(Kind kind, std::uint16_t upstream_port)
      : kind_(kind),
        upstream_port_(upstream_port),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve_one(); });
  }
  ~LoopbackProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve_one() {
    boost::system::error_code ec;
    tcp::socket client(io_);
    acceptor_.accept(client, ec);
    if (ec) {
      return;
    }
    if (kind_ == Kind::Http) {
      asio::streambuf buf;
      asio::read_until(client, buf, "\r\n\r\n", ec);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      record(head.substr(0, head.find("\r\n")));
      asio::write(client, asio::buffer(json_answer(R"({"via":"http-proxy"})")), ec);
      return;
    }
    unsigned char greet[2];
    asio::read(client, asio::buffer(greet), ec);
    std::vector<unsigned char> methods(greet[1]);
    asio::read(client, asio::buffer(methods), ec);
    const unsigned char choose[2] = {5, 0};
    asio::write(client, asio::buffer(choose), ec);
    unsigned char req[4];
    asio::read(client, asio::buffer(req), ec);
    std::string target;
    if (req[3] == 1) {
      unsigned char a[4];
      asio::read(client, asio::buffer(a), ec);
      target = "ipv4";
    } else if (req[3] == 3) {
      unsigned char len = 0;
      asio::read(client, asio::buffer(&len, 1), ec);
      std::string name(len, '\0');
      asio::read(client, asio::buffer(name), ec);
      target = "name " + name;
    }
    unsigned char port[2];
    asio::read(client, asio::buffer(port), ec);
    record(target);
    tcp::socket up(io_);
    up.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port_), ec);
    const unsigned char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::write(client, asio::buffer(ok), ec);
    // One request, one answer: relay until the upstream has answered and closed.
    asio::streambuf buf;
    asio::read_until(client, buf, "\r\n\r\n", ec);
    asio::write(up, buf.data(), ec);
    std::array<char, 4096> chunk;
    for (;;) {
      std::size_t n = up.read_some(asio::buffer(chunk), ec);
      if (n > 0) {
        asio::write(client, asio::buffer(chunk.data(), n), ec);
      }
      if (ec) {
        break;
      }
    }
  }
  void record(std::string s) {
    std::lock_guard lock(mu_);
    seen_ = std::move(s);
  }

  Kind kind_;
  std::uint16_t upstream_port_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::string seen_;
};

TEST_F(OutboundClientsTest, RequestsGoThroughTheConfiguredHttpOrSocksProxy) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    s.close();
  });
  const std::uint16_t up_port = static_cast<std::uint16_t>(std::stoi(upstream.url("").substr(17)));
  auto clients = make();
  struct Case {
    LoopbackProxy::Kind kind;
    std::string scheme;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {LoopbackProxy::Kind::Http, "http",
       "GET http://localhost:" + std::to_string(up_port) + "/x HTTP/1.1"},
      {LoopbackProxy::Kind::Socks5, "socks5", "ipv4"},
      {LoopbackProxy::Kind::Socks5, "socks5h", "name localhost"},
  };
  for (const auto& c : cases) {
    LoopbackProxy proxy(c.kind, up_port);
    auto client = clients->build_http_client(
        default_client_settings(), c.scheme + "://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(client) << client.error();
    HttpClientRequest req;
    req.url = "http://localhost:" + std::to_string(up_port) + "/x";
    auto sent = run((*client)->send(std::move(req)));
    ASSERT_TRUE(sent) << c.scheme << ": " << sent.error().text;
    EXPECT_EQ(sent->status, 200) << c.scheme;
    EXPECT_EQ(proxy.seen(), c.seen) << c.scheme;
  }
}

// A system proxy that refuses the connection is read again and the request sent once more; the
// rebuilt client is kept only when that second send got through. A loopback target, or a send
// without outbound clients, is sent once.
TEST_F(OutboundClientsTest, ARefusedSystemProxyIsReadAgainAndTheRequestSentOnceMore) {
  const auto closed_port = [] {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  };
  const std::string refusing = "http://127.0.0.1:" + std::to_string(closed_port());
  // Clients that follow the system proxy read it from the environment when they are built.
  using tallowby::testing::ScopedEnv;
  const ScopedEnv no_lower("http_proxy", std::nullopt);
  const ScopedEnv no_all("ALL_PROXY", std::nullopt);
  const ScopedEnv no_bypass("NO_PROXY", std::nullopt);
  std::optional<ScopedEnv> http_proxy;
  const auto set_proxy = [&](const std::string& url) {
    http_proxy.reset();
    http_proxy.emplace("HTTP_PROXY", url);
  };
  auto clients = make();
  const auto send = [&](OutboundClients* outbound, HttpClient& fallback, std::string url) {
    HttpClientRequest req;
    req.url = std::move(url);
    return run(send_outbound(outbound, fallback, std::move(req)));
  };
  auto fallback = clients->build_http_client(default_client_settings(), refusing);
  ASSERT_TRUE(fallback) << fallback.error();

  // The proxy moved: the second send goes through it and its client is adopted.
  set_proxy(refusing);
  ASSERT_TRUE(clients->init_global_http_client(std::nullopt));
  const auto refused_client = clients->global_http_client();
  {
    LoopbackProxy moved(LoopbackProxy::Kind::Http, 9);
    set_proxy("http://127.0.0.1:" + std::to_string(moved.port()));
    auto sent = send(clients.get(), **fallback, "http://retry.tallowby.test/x");
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(moved.seen(), "GET http://retry.tallowby.test/x HTTP/1.1");
    EXPECT_NE(clients->global_http_client(), refused_client) << "the rebuilt client is kept";
  }

  // Refused again: the refusal comes back and the client in use stays.
  set_proxy(refusing);
  ASSERT_TRUE(clients->init_global_http_client(std::nullopt));
  const auto kept = clients->global_http_client();
  auto again = send(clients.get(), **fallback, "http://retry.tallowby.test/x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().failure, SendFailure::ConnectionRefused);
  EXPECT_EQ(clients->global_http_client(), kept);

  // A loopback target is sent once: a proxy that would take a second send stays unused.
  {
    LoopbackProxy moved(LoopbackProxy::Kind::Http, 9);
    set_proxy("http://127.0.0.1:" + std::to_string(moved.port()));
    auto local = send(clients.get(), **fallback, refusing + "/x");
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().failure, SendFailure::ConnectionRefused);
    EXPECT_EQ(clients->global_http_client(), kept);
    EXPECT_EQ(moved.seen(), "");
    // The proxy serves one connection before it can close.
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), moved.port()));
    asio::write(poke, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
  }

  // Without outbound clients the fallback sends it: here through its refusing explicit proxy.
  auto fallback_only = send(nullptr, **fallback, "http://retry.tallowby.test/x");
  ASSERT_FALSE(fallback_only);
  EXPECT_EQ(fallback_only.error().failure, SendFailure::ConnectionRefused);
}

// ---- remote clients of a proxy on a network address ----

TEST(RemoteAccessTest, RemoteClientsNeedTheTokenLocalOnesDoNot) {
  const std::string token = "tok-123";
  const ConnectionInfo remote{"192.0.2.7", "192.0.2.1"};
  const ConnectionInfo same_host{"192.0.2.1", "192.0.2.1"};
  const ConnectionInfo loop{"127.0.0.1", "127.0.0.1"};
  const ConnectionInfo mapped_loop{"::ffff:127.0.0.1", "::ffff:127.0.0.1"};
  struct Case {
    std::string name;
    std::string listen;
    ConnectionInfo conn;
    HeaderList headers;
    std::string token;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"loopback listener, any peer", "127.0.0.1", remote, {}, token, true},
      {"network listener, loopback peer", "0.0.0.0", loop, {}, token, true},
      {"network listener, mapped loopback peer", "::", mapped_loop, {}, token, true},
      {"network listener, own address", "0.0.0.0", same_host, {}, token, true},
      {"remote without token", "0.0.0.0", remote, {}, token, false},
      {"remote with bearer", "0.0.0.0", remote, {{"Authorization", "Bearer tok-123"}}, token, true},
      {"remote with x-api-key", "0.0.0.0", remote, {{"x-api-key", "tok-123"}}, token, true},
      {"remote with wrong token", "0.0.0.0", remote, {{"x-api-key", "tok-124"}}, token, false},
      {"remote with a prefix of it", "0.0.0.0", remote, {{"x-api-key", "tok-12"}}, token, false},
      {"no token made: refused", "0.0.0.0", remote, {{"x-api-key", ""}}, "", false},
  };
  for (const auto& c : cases) {
    auto reason = check_remote_access(c.listen, c.conn, c.headers, c.token);
    EXPECT_EQ(!reason.has_value(), c.allowed) << c.name;
    if (reason) {
      EXPECT_EQ(*reason, "remote clients must present the proxy access token");
    }
  }
}

TEST(RemoteAccessTest, LoopbackListenAddresses) {
  for (std::string_view yes : {"127.0.0.1", "localhost", "::1", " LocalHost ", "[::1]", "127.8.9.1",
                               "\t127.0.0.1", "[127.0.0.1]"}) {
    EXPECT_TRUE(is_loopback_listen_address(yes)) << yes;
  }
  for (std::string_view no :
       {"0.0.0.0", "::", "192.168.1.2", "localhost.", "local host", "[::]", "128.0.0.1", ""}) {
    EXPECT_FALSE(is_loopback_listen_address(no)) << no;
  }
}

TEST(RemoteAccessTest, TokenIsMadeOnceAsAnOwnerOnlyFile) {
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "proxy_access_token";
  auto first = load_or_create_access_token(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 43u);  // 32 bytes, base64url without padding
  EXPECT_EQ(first->find_first_of("+/="), std::string::npos);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load_or_create_access_token(file).value_or(""), *first);
}

}  // namespace
}  // namespace tallowby::proxy::testing
