#include "proxy/http_client.hpp"

#include "compression.hpp"
#include "proxy/upstream_body.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy {
namespace {

using namespace std::chrono_literals;
using testing::MockRequest;
using testing::MockUpstream;
using testing::tcp;

class HttpClientTest : public testing::RuntimeTest {
 protected:
  HttpClient client_{rt_};

  std::expected<UpstreamResponse, SendError> send(HttpClientRequest req) {
    return run(client_.send(std::move(req)));
  }
  std::string read_all(UpstreamResponse& r) {
    auto body = run(collect_upstream_body(std::move(r.body), 1ull << 30, nullptr));
    EXPECT_TRUE(body.has_value());
    return body ? body->bytes : std::string();
  }
};

using testing::gzip;

TEST_F(HttpClientTest, JsonAnswerArrivesWithHeadersAndTheRequestCarriesOnlyOurHeaders) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    co_await testing::write_all(s, testing::json_answer(req.body, "X-Request-Id: r1\r\n"));
  });
  HttpClientRequest req;
  req.method = "POST";
  req.url = up.url();
  req.headers = {{"content-type", "application/json"}, {"x-api-key", "k"}};
  req.body = std::make_shared<const std::string>(R"({"a":1})");
  auto r = send(req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(header_value(r->headers, "x-request-id"), "r1");
  EXPECT_EQ(read_all(*r), R"({"a":1})");
  const std::string head = up.last_head();
  EXPECT_EQ(head.find("Accept:"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  EXPECT_NE(head.find("x-api-key: k"), std::string::npos) << head;
}

TEST_F(HttpClientTest, GzipBodyIsHandedOverUndecoded) {
  const std::string packed = gzip(R"({"ok":true})");
  MockUpstream up(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(
        s,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
        "Content-Length: " +
            std::to_string(packed.size()) + "\r\n\r\n" + packed);
  });
  auto r = send({.url = up.url()});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(header_value(r->headers, "content-encoding"), "gzip");
  EXPECT_EQ(read_all(*r), packed);
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(s, testing::json_answer("{}"));
  });
  for (int i = 0; i < 3; ++i) {
    auto r = send({.url = up.url()});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_all(*r), "{}");
  }
  EXPECT_EQ(up.requests(), 3);
  EXPECT_EQ(up.connections(), 1);
}

// Each transfer's handle is taken again by the next ones: nothing of one request carries over
// to the next (method, body, headers).
TEST_F(HttpClientTest, RequestsInTurnCarryOnlyTheirOwnSettings) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const std::string answer = testing::json_answer(req.body.empty() ? "{}" : req.body);
    co_await testing::write_all(s, answer);
  });
  HttpClientRequest post;
  post.method = "POST";
  post.url = up.url();
  post.headers = {{"content-type", "application/json"}, {"x-first", "1"}};
  post.body = std::make_shared<const std::string>(R"({"a":1})");
  auto first = send(post);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(read_all(*first), R"({"a":1})");
  auto head = send({.method = "HEAD", .url = up.url()});
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(read_all(*head), "");
  EXPECT_TRUE(up.last_head().starts_with("HEAD ")) << up.last_head();
  auto get = send({.url = up.url()});
  ASSERT_TRUE(get.has_value()) << get.error().text;
  EXPECT_EQ(read_all(*get), "{}");
  const std::string last = up.last_head();
  EXPECT_TRUE(last.starts_with("GET ")) << last;
  EXPECT_EQ(last.find("x-first"), std::string::npos) << last;
  EXPECT_EQ(last.find("Content-Length"), std::string::npos) << last;
}

// Requests made on an I/O lane are served by that lane's connections. The idle allowance counts
// idle connections only: while slow requests hold connections, bursts of quick ones still find
// theirs again instead of closing them as they end.
TEST_F(HttpClientTest, IdleAllowanceIgnoresConnectionsInUse) {
  constexpr int kSlow = 8;
  constexpr int kQuick = 8;  // slow and quick together exceed the 10 idle connections kept
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const bool slow = req.head.starts_with("GET /slow");
    co_await testing::sleep_for(slow ? 1500ms : 30ms);
    co_await testing::write_all(s, testing::json_answer("{}"));
  });
  auto one = [this](std::string url) -> awaitable<std::string> {
    HttpClientRequest req{.url = std::move(url)};  // named: GCC 12 and co_await temporaries
    auto r = co_await client_.send(std::move(req));
    if (!r) {
      co_return "error: " + r.error().text;
    }
    auto body = co_await collect_upstream_body(std::move(r->body), 1 << 20, nullptr);
    co_return body ? body->bytes : "error: " + body.error().display();
  };
  const auto lane = rt_.lane_executor();
  auto start = [&](const std::string& path, int n) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < n; ++i) {
      answers.push_back(
          testing::asio::co_spawn(lane, one(up.url(path)), testing::asio::use_future));
    }
    return answers;
  };
  auto slow = start("/slow", kSlow);
  std::this_thread::sleep_for(100ms);  // the slow ones hold their connections
  for (int burst = 0; burst < 3; ++burst) {
    for (auto& a : start("/quick", kQuick)) {
      ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(a.get(), "{}");
    }
  }
  for (auto& a : slow) {
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.get(), "{}");
  }
  EXPECT_EQ(up.requests(), kSlow + 3 * kQuick);
  EXPECT_LE(up.connections(), kSlow + kQuick);
}

// A reader that does not read stalls the upstream's writes instead of growing a buffer; once
// it reads, every byte arrives in order.
TEST_F(HttpClientTest, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kEvents = 4000;
  const std::string event = "data: " + std::string(8 * 1024 - 8, 'x') + "\n\n";
  std::atomic<std::size_t> written{0};
  MockUpstream up(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(
        s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (std::size_t i = 0; i < kEvents; ++i) {
      co_await testing::write_all(s, event);
      written += event.size();
    }
    s.close();
  });
  auto r = send({.url = up.url()});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  std::this_thread::sleep_for(500ms);
  // 32 MB are on offer; only the window and the socket buffers may have left the upstream.
  EXPECT_LT(written.load(), 12u * 1024 * 1024);
  EXPECT_EQ(read_all(*r).size(), kEvents * event.size());
}

TEST_F(HttpClientTest, RefusedConnectionIsClassified) {
  std::string url;
  {
    tcp::acceptor a(rt_.io_executor(),
                    tcp::endpoint(testing::asio::ip::make_address("127.0.0.1"), 0));
    url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  }
  auto r = send({.url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().failure, SendFailure::ConnectionRefused);
  EXPECT_EQ(map_send_error(r.error(), 0s).display().rfind("请求转发失败: 上游连接失败: ", 0), 0u);
}

TEST_F(HttpClientTest, TimeOuts) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::sleep_for(3s);
    co_await testing::write_all(s, testing::json_answer("{}"));
  });
  auto head = send({.url = up.url(), .head_deadline = std::chrono::steady_clock::now() + 200ms});
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().failure, SendFailure::HeadDeadline);
  EXPECT_EQ(map_send_error(head.error(), 1s).display(),
            "超时: 流式响应首包超时: 1s（上游未返回响应头）");

  auto total = send({.url = up.url(), .timeout = 300ms});
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().failure, SendFailure::Timeout);
}

TEST_F(HttpClientTest, UrlsAndHeadersWithControlCharactersNeverLeave) {
  for (std::string url :
       {"http://127.0.0.1:1/a b", "http://127.0.0.1:1/\x01", " http://x/", "http://x/\n"}) {
    auto r = send({.url = url});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().failure, SendFailure::InvalidUrl);
    EXPECT_EQ(map_send_error(r.error(), 0s).kind, ProxyErrorKind::ConfigError);
  }
  auto r = send({.url = "http://127.0.0.1:1/", .headers = {{"x-key", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().failure, SendFailure::InvalidHeader);
}

}  // namespace
}  // namespace tallowby::proxy
