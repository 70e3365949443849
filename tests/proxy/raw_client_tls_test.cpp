// The raw client over TLS against a loopback server whose authority is made at test time and
// added to the client's roots (verification stays on).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>

#include "connect_proxy.hpp"
#include "eventually.hpp"
#include "proxy/http_client.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "proxy/upstream_pool.hpp"
#include "proxy_fixture.hpp"
#include "test_pki.hpp"

namespace tallowby::proxy::raw_client {
namespace {

using namespace std::chrono_literals;
using proxy::testing::tcp;
namespace asio = boost::asio;
namespace ssl = asio::ssl;

using proxy::testing::make_pki;
using proxy::testing::Pki;

// Answers every request with a JSON "{}" over TLS and records the heads.
class TlsUpstream {
 public:
  TlsUpstream(runtime::Runtime& rt, const Pki& pki)
      : ctx_(ssl::context::tls_server),
        acceptor_(rt.io_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate(asio::buffer(pki.cert_pem), ssl::context::pem);
    ctx_.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~TlsUpstream() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  // Off: requests are read but never answered; `given_up` counts the connections the client
  // closed on them.
  std::atomic<bool> answering{true};
  std::atomic<int> given_up{0};
  std::string last_head() {
    std::lock_guard lock(mu_);
    return last_head_;
  }

 private:
  awaitable<void> accept_loop() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  awaitable<void> serve(tcp::socket s) {
    try {
      ssl::stream<tcp::socket> tls(std::move(s), ctx_);
      co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      asio::streambuf buf;
      while (true) {
        std::size_t n = co_await asio::async_read_until(tls, buf, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        std::size_t length = 0;
        if (auto p = head.find("Content-Length: "); p != std::string::npos) {
          length = std::stoul(head.substr(p + 16));
        }
        if (buf.size() < length) {
          co_await asio::async_read(tls, buf, asio::transfer_at_least(length - buf.size()),
                                    asio::use_awaitable);
        }
        buf.consume(length);
        {
          std::lock_guard lock(mu_);
          last_head_ = head;
        }
        ++requests;
        if (!answering) {
          char c = 0;
          co_await tls.next_layer().async_read_some(asio::buffer(&c, 1),
                                                    asio::as_tuple(asio::use_awaitable));
          ++given_up;
          co_return;
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        co_await asio::async_write(tls, asio::buffer(answer), asio::use_awaitable);
      }
    } catch (...) {
    }
  }
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::string last_head_;
};

class RawClientTlsTest : public proxy::testing::RuntimeTest {
 protected:
  ~RawClientTlsTest() override { rt_.stop(); }
  ProxyResult<UpstreamResponse> send(std::string url, RawClientContext* ctx = nullptr) {
    RawRequest r;
    r.method = "POST";
    r.url = r.log_url = std::move(url);
    r.headers = {{"x-api-key", "k"}, {"content-type", "application/json"}};
    r.cases = std::make_shared<const OriginalHeaderCases>(
        OriginalHeaderCases{{"x-api-key", "X-Api-Key"}});
    r.body = std::make_shared<const std::string>("{}");
    r.timeout = 10s;
    return run(send_upstream_request(ctx ? *ctx : ctx_, std::move(r)));
  }
  std::string body_of(UpstreamResponse& r) {
    auto body = run(collect_upstream_body(std::move(r.body), 1 << 20, nullptr));
    return body ? body->bytes : "<error>";
  }
  Pki pki_ = make_pki();
  std::unique_ptr<TlsRoots> roots_ = TlsRoots::only(pki_.ca_pem);
  UpstreamPool pool_;
  RawClientContext ctx_{rt_, pool_, *roots_, nullptr, {}};
};

TEST_F(RawClientTlsTest, VerifiedConnectionIsReusedAndKeepsTheCase) {
  TlsUpstream up(rt_, make_pki());  // another authority: not trusted
  TlsUpstream good(rt_, pki_);
  // The scheme is case-insensitive: the second request, written "HTTPS://", is the same upstream
  // over TLS on the same connection.
  for (const char* scheme : {"https", "HTTPS"}) {
    auto r = send(fmt::format("{}://127.0.0.1:{}/v1/messages", scheme, good.port()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(body_of(*r), "{}");
  }
  EXPECT_EQ(good.connections.load(), 1);
  EXPECT_EQ(good.requests.load(), 2);
  EXPECT_TRUE(good.last_head().starts_with("POST /v1/messages HTTP/1.1\r\nX-Api-Key: k\r\n"))
      << good.last_head();

  auto untrusted = send(fmt::format("https://127.0.0.1:{}/v1/messages", up.port()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().message.starts_with("TLS handshake failed: "))
      << untrusted.error().message;
}

// A request its caller gives up (the tool left) ends at once, and its connection with it.
TEST_F(RawClientTlsTest, ACancelledRequestClosesItsConnection) {
  TlsUpstream silent(rt_, pki_);
  silent.answering = false;
  RawRequest r;
  r.method = "POST";
  r.url = r.log_url = fmt::format("https://127.0.0.1:{}/v1/messages", silent.port());
  r.headers = {{"content-type", "application/json"}};
  r.cases = std::make_shared<const OriginalHeaderCases>(
      OriginalHeaderCases{{"content-type", "Content-Type"}});
  r.body = std::make_shared<const std::string>("{}");
  r.timeout = 120s;
  // The signal is emitted on the strand the request runs on, and lives as long as the request.
  auto strand = asio::make_strand(rt_.io_executor());
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto sent = asio::co_spawn(
      strand,
      [this, r = std::move(r), cancel]() mutable -> awaitable<ProxyResult<UpstreamResponse>> {
        co_return co_await send_upstream_request(ctx_, std::move(r));
      },
      asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  tallowby::testing::eventually([&] { return silent.requests.load() != 0; });
  ASSERT_EQ(silent.requests.load(), 1);
  asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(sent.wait_for(tallowby::testing::kWaitLimit), std::future_status::ready)
      << "the request outlived its caller";
  tallowby::testing::eventually([&] { return silent.given_up.load() != 0; });
  EXPECT_EQ(silent.given_up.load(), 1);
  EXPECT_EQ(pool_.idle_count(), 0u);
}

// A block that is not a certificate does not hide the authority after it.
TEST_F(RawClientTlsTest, UnparsableCertificateInABundleIsSkipped) {
  TlsUpstream good(rt_, pki_);
  auto roots = TlsRoots::only("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                              pki_.ca_pem);
  RawClientContext ctx{rt_, pool_, *roots, nullptr, {}};
  auto r = send(fmt::format("https://127.0.0.1:{}/v1/messages", good.port()), &ctx);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(good.requests.load(), 1);
}

TEST_F(RawClientTlsTest, WrongHostNameFails) {
  TlsUpstream good(rt_, pki_);
  // "localhost" resolves to the server, but the certificate names 127.0.0.1 and upstream.test.
  auto r = send(fmt::format("https://localhost:{}/v1/messages", good.port()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("TLS handshake failed: ")) << r.error().message;
  EXPECT_EQ(good.requests.load(), 0);
}

// A request without the tool's header names goes through the standard client, which trusts the
// same roots: the test's authority, and nothing else.
TEST_F(RawClientTlsTest, StandardClientVerifiesAgainstTheSameRoots) {
  HttpClientOptions options;
  options.tls_roots = roots_.get();
  HttpClient standard(rt_, options);
  RawClientContext ctx{rt_, pool_, *roots_, &standard, {}};
  TlsUpstream good(rt_, pki_);
  TlsUpstream untrusted(rt_, make_pki());
  auto send_standard = [&](std::uint16_t port) {
    RawRequest r;
    r.method = "POST";
    r.url = r.log_url = fmt::format("https://127.0.0.1:{}/v1/messages", port);
    r.headers = {{"x-api-key", "k"}, {"content-type", "application/json"}};
    r.body = std::make_shared<const std::string>("{}");
    r.timeout = 10s;
    return run(send_upstream_request(ctx, std::move(r)));
  };
  auto ok = send_standard(good.port());
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(body_of(*ok), "{}");
  EXPECT_EQ(good.requests.load(), 1);
  EXPECT_EQ(pool_.idle_count(), 0u);  // not the raw client's connection

  auto refused = send_standard(untrusted.port());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("上游请求失败: ")) << refused.error().message;
  EXPECT_EQ(untrusted.requests.load(), 0);
}

TEST_F(RawClientTlsTest, TlsThroughHttpAndHttpsProxies) {
  TlsUpstream up(rt_, pki_);
  ssl::context proxy_tls(ssl::context::tls_server);
  proxy_tls.use_certificate(asio::buffer(pki_.cert_pem), ssl::context::pem);
  proxy_tls.use_private_key(asio::buffer(pki_.key_pem), ssl::context::pem);
  proxy::testing::ConnectProxy plain(rt_, basic_proxy_credentials("u:p"));
  proxy::testing::ConnectProxy secure(rt_, basic_proxy_credentials("u:p"), &proxy_tls);
  for (auto* proxy : {&plain, &secure}) {
    for (int i = 0; i < 2; ++i) {
      RawRequest r;
      r.method = "POST";
      r.url = r.log_url = fmt::format("https://127.0.0.1:{}/v1/messages", up.port());
      r.headers = {{"x-api-key", "k"}};
      r.cases = std::make_shared<const OriginalHeaderCases>(
          OriginalHeaderCases{{"x-api-key", "X-Api-Key"}});
      r.proxy_url = proxy->url("u:p@");
      r.timeout = 10s;
      auto got = run(send_upstream_request(ctx_, std::move(r)));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(body_of(*got), "{}");
    }
    EXPECT_EQ(proxy->tunnels.load(), 1);
  }
  EXPECT_EQ(up.connections.load(), 2);
  EXPECT_EQ(up.requests.load(), 4);
}

}  // namespace
}  // namespace tallowby::proxy::raw_client
