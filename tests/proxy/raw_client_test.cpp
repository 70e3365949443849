#include "proxy/raw_client/raw_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "connect_proxy.hpp"
#include "core/log.hpp"
#include "proxy/http_client.hpp"
#include "proxy/raw_client/request.hpp"
#include "proxy/upstream_pool.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy::raw_client {
namespace {

using namespace std::chrono_literals;
using proxy::testing::MockRequest;
using proxy::testing::MockUpstream;
using proxy::testing::tcp;
namespace asio = boost::asio;

OriginalHeaderCases cases_of(std::initializer_list<const char*> names) {
  OriginalHeaderCases out;
  for (const char* n : names) {
    std::string lower = n;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({lower, n});
  }
  return out;
}

TEST(RawRequestHead, CaseOrderAndFraming) {
  struct Case {
    const char* name;
    HeaderList headers;
    OriginalHeaderCases cases;
    const char* target;
    std::string want;
  };
  const Case cases[] = {
      {"tool's case and order, then the forwarder's in lower case",
       {{"content-type", "application/json"},
        {"x-api-key", "k"},
        {"anthropic-version", "v"},
        {"user-agent", "ua"}},
       cases_of({"X-Api-Key", "anthropic-version", "Content-Type"}),
       "/v1/messages?beta=true",
       "POST /v1/messages?beta=true HTTP/1.1\r\nX-Api-Key: k\r\nanthropic-version: v\r\n"
       "Content-Type: application/json\r\nuser-agent: ua\r\nContent-Length: 2\r\n\r\n"},
      {"a removed header is not sent",
       {{"content-type", "a"}},
       cases_of({"Authorization", "Content-Type"}),
       "/",
       "POST / HTTP/1.1\r\nContent-Type: a\r\nContent-Length: 2\r\n\r\n"},
      {"repeated names beyond the record are dropped",
       {{"x-tag", "1"}, {"x-tag", "2"}, {"x-tag", "3"}},
       cases_of({"X-Tag", "X-TAG"}),
       "/",
       "POST / HTTP/1.1\r\nX-Tag: 1\r\nX-TAG: 2\r\nContent-Length: 2\r\n\r\n"},
      {"content-length present is kept",
       {{"content-length", "2"}},
       {},
       "",
       "POST / HTTP/1.1\r\ncontent-length: 2\r\n\r\n"},
      {"an invalid recorded name writes nothing",
       {{"x-a", "1"}},
       {{"x-a", "X A"}},
       "/",
       "POST / HTTP/1.1\r\nx-a: 1\r\nContent-Length: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_raw_request_head("POST", c.target, c.headers, &c.cases, 2), c.want) << c.name;
  }
}

TEST(RawRequestHead, LineBreaksAndNulAreRefusedNamingTheFieldNeverTheValue) {
  struct Case {
    std::string method, target;
    HeaderList headers;
    const char* names;
  };
  const Case cases[] = {
      {"GE\rT", "/", {}, "method"},
      {"GET", "/a\nb", {}, "target"},
      {"GET", "/", {{"x-a\n", "v"}}, "header name"},
      {"GET", "/", {{"x-key", std::string("sec\0ret", 7)}}, "header x-key"},
      {"GET", "/", {{"x-key", "secret\r\nInjected: 1"}}, "header x-key"},
  };
  for (const auto& c : cases) {
    auto e = check_request_head(c.method, c.target, c.headers);
    ASSERT_TRUE(e) << c.names;
    EXPECT_EQ(e->kind, ProxyErrorKind::ForwardFailed);
    EXPECT_EQ(
        e->message,
        fmt::format("Refusing to send a request head containing CR, LF or NUL ({})", c.names));
    EXPECT_EQ(e->message.find("secret"), std::string::npos);
  }
  EXPECT_FALSE(check_request_head("GET", "/", {{"a", "b"}}));
}

TEST(CaptureHeaderCases, Table) {
  auto names = [](const OriginalHeaderCases& cases) {
    std::string out;
    for (const auto& c : cases) out += c.written + "|";
    return out;
  };
  std::string many = "POST / HTTP/1.1\r\n";
  for (int i = 0; i < 129; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"whole head", "POST /v1/messages HTTP/1.1\r\nX-Api-Key: k\r\nContent-Type: a\r\n\r\n{}",
       "X-Api-Key|Content-Type|"},
      {"head split over packets", "POST / HTTP/1.1\r\nHost: h\r\nAnthropic-Ver", "Host|"},
      {"malformed line keeps what came before",
       "GET / HTTP/1.1\r\nA: 1\r\nno colon\r\nB: 2\r\n\r\n", "A|"},
      {"repeated names keep one entry per line", "GET / HTTP/1.1\nX-T: 1\nx-t: 2\n\n", "X-T|x-t|"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
      {"no request line yet", "POST /v1/mess", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(names(capture_header_cases(c.bytes)), c.want) << c.name;
  auto capped = capture_header_cases(many);
  ASSERT_EQ(capped.size(), 128u);
  EXPECT_EQ(capped.back().written, "X-127");
  EXPECT_EQ(capped.front().lower, "x-0");
}

TEST(ResendDecision, StageReusedAndProxy) {
  struct Case {
    FailStage stage;
    bool reused, proxy, written;
    Resend want;
  };
  using enum FailStage;
  const Case cases[] = {
      {Setup, false, false, false, Resend::Fallback},
      {Write, false, false, true, Resend::Fallback},
      {BeforeFirstByte, false, false, true, Resend::Final},
      {AfterFirstByte, false, false, true, Resend::Final},
      {Setup, false, true, false, Resend::Final},
      {Write, false, true, false, Resend::Final},
      {Write, true, false, true, Resend::RetryNewConnection},
      {Write, true, true, false, Resend::RetryNewConnection},
      {Write, true, true, true, Resend::Final},
      {BeforeFirstByte, true, false, true, Resend::RetryNewConnection},
      {BeforeFirstByte, true, true, true, Resend::RetryNewConnection},
      {AfterFirstByte, true, false, true, Resend::Final},
      {AfterFirstByte, true, true, true, Resend::Final},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resend_decision(c.stage, c.reused, c.proxy, c.written), c.want)
        << static_cast<int>(c.stage) << c.reused << c.proxy << c.written;
  }
}

TEST(ProxyCredentials, PercentDecodedThenBase64) {
  EXPECT_EQ(percent_decode_lossy("x%2Fy"), "x/y");
  EXPECT_EQ(percent_decode_lossy("p%3aq"), "p:q");
  EXPECT_EQ(percent_decode_lossy("a%zz%4"), "a%zz%4");
  EXPECT_EQ(percent_decode_lossy("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(basic_proxy_credentials("x/y:p:q"), "eC95OnA6cQ==");
}

// Feeds a whole CONNECT answer; the outcome: "" accepted, else the error text.
std::string run_connect_answer(const std::string& bytes, std::size_t budget = 16384) {
  ConnectLineReader reader(budget);
  ConnectAnswer answer;
  reader.feed(bytes);
  reader.feed({});
  while (true) {
    auto line = reader.next_line();
    if (!line) return line.error().message;
    auto done = answer.line(*line);
    if (!done) return done.error().message;
    if (*done) return "";
  }
}

TEST(ConnectAnswerTest, Table) {
  auto headers = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-H: 1\r\n";
    return s;
  };
  struct Case {
    std::string bytes;
    std::string want;
    std::size_t budget = 16384;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\n\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "Proxy authentication required (407): HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "Proxy CONNECT rejected: HTTP/1.1 403 Forbidden"},
      {"HTTP/2 200\r\n\r\n", "Proxy CONNECT rejected: HTTP/2 200"},
      {"HTTP/1.1 200 OK\r\n" + headers(64) + "\r\n", ""},
      {"HTTP/1.1 200 OK\r\n" + headers(65) + "\r\n",
       "Proxy CONNECT response exceeded maximum header line count"},
      {"HTTP/1.1 200 OK\r\n" + headers(3) + "\r\n",
       "Proxy CONNECT response headers exceeded size limit", 40},
      {"", "Proxy closed connection before CONNECT status line"},
      {"HTTP/1.1 200 OK\r\nX-H: 1\r\n", "Proxy closed connection before end of CONNECT headers"},
      {"HTTP/1.1 200 OK\r\nX-H", "Proxy closed connection mid-header during CONNECT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_connect_answer(c.bytes, c.budget), c.want) << c.bytes.substr(0, 40);
  }
  EXPECT_EQ(connect_status_verdict("HTTP/1.1 407 x")->kind, ProxyErrorKind::AuthError);
}

class RawClientTest : public proxy::testing::RuntimeTest {
 protected:
  ~RawClientTest() override { rt_.stop(); }

  ProxyResult<UpstreamResponse> send(RawRequest req) {
    return run(send_upstream_request(ctx_, std::move(req)));
  }
  std::string body_of(UpstreamResponse& r) {
    auto body = run(collect_upstream_body(std::move(r.body), 1ull << 30, nullptr));
    EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().display());
    return body ? body->bytes : std::string();
  }
  static RawRequest post(std::string url) {
    RawRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.log_url = r.url;
    r.headers = {{"x-api-key", "k"},
                 {"anthropic-version", "2023-06-01"},
                 {"content-type", "application/json"},
                 {"user-agent", "tallowby"}};
    r.cases = std::make_shared<const OriginalHeaderCases>(
        cases_of({"X-Api-Key", "Anthropic-Version", "Content-Type"}));
    r.body = std::make_shared<const std::string>(R"({"a":1})");
    r.timeout = 10s;
    return r;
  }

  UpstreamPool pool_;
  HttpClient fallback_{rt_};
  RawClientContext ctx_{rt_, pool_, TlsRoots::shared(), &fallback_, {}};
};

TEST_F(RawClientTest, BurstKeepsCaseAndOrderOnOneConnection) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    co_await proxy::testing::write_all(s, proxy::testing::json_answer(req.body));
  });
  for (int i = 0; i < 3; ++i) {
    auto r = send(post(up.url()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_of(*r), R"({"a":1})");
    EXPECT_EQ(
        up.last_head(),
        "POST /v1/messages HTTP/1.1\r\nX-Api-Key: k\r\nAnthropic-Version: 2023-06-01\r\n"
        "Content-Type: application/json\r\nuser-agent: tallowby\r\nContent-Length: 7\r\n\r\n");
  }
  EXPECT_EQ(up.requests(), 3);
  EXPECT_EQ(up.connections(), 1);
}

TEST_F(RawClientTest, AnswerFramings) {
  struct Case {
    const char* name;
    std::string method;
    std::string answer;
    std::string body;
    bool pooled;
    bool in_memory = false;  // the whole body came with the head: no stream to read
    std::string later = {};  // written after a pause
  };
  const Case cases[] = {
      {"chunked", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde", true},
      {"chunked, cut inside a chunk and its trailers", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nab", "abcd", true, false,
       "c\r\n1\r\nd\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"length", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz", "xyz", true, true},
      {"length, body after the head", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nx",
       "xyz", true, false, "yz"},
      {"empty length", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", true},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n", "", true},
      {"keep-alive timeout=1", "POST",
       "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=1\r\nContent-Length: 1\r\n\r\nx", "x", false,
       true},
      {"until close", "POST", "HTTP/1.1 200 OK\r\n\r\nrest", "rest", false},
  };
  for (const auto& c : cases) {
    MockUpstream up(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
      co_await proxy::testing::write_all(s, c.answer);
      if (!c.later.empty()) {
        co_await proxy::testing::sleep_for(20ms);
        co_await proxy::testing::write_all(s, c.later);
      }
      if (c.name == std::string("until close")) s.close();
    });
    UpstreamPool pool;
    RawClientContext ctx{rt_, pool, TlsRoots::shared(), nullptr, {}};
    RawRequest req = post(up.url());
    req.method = c.method;
    auto r = run(send_upstream_request(ctx, req));
    ASSERT_TRUE(r.has_value()) << c.name << r.error().display();
    EXPECT_EQ(r->body.stream == nullptr, c.in_memory) << c.name;
    EXPECT_EQ(body_of(*r), c.body) << c.name;
    EXPECT_EQ(pool.idle_count(), c.pooled ? 1u : 0u) << c.name;
  }
}

TEST_F(RawClientTest, StaleIdleConnectionIsRetriedOnceAndSucceeds) {
  // The second request meets a connection the upstream gave up on in the meantime: it closes
  // without answering (the race the probe cannot see).
  std::atomic<int> seen{0};
  MockUpstream up(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    if (++seen == 2) {
      s.close();
      co_return;
    }
    co_await proxy::testing::write_all(s, proxy::testing::json_answer("{}"));
  });
  std::vector<std::string> lines;
  log::set_max_level(log::Level::Debug);
  log::set_capture(
      [&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  auto first = send(post(up.url()));
  ASSERT_TRUE(first.has_value());
  body_of(*first);
  RawRequest req = post(up.url("/v1/messages?key=secret"));
  req.log_url = up.url("/v1/messages?key=***");
  auto second = send(req);
  log::set_capture({});
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(body_of(*second), "{}");
  EXPECT_EQ(up.requests(), 3);
  EXPECT_EQ(up.connections(), 2);
  for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.starts_with(
                                        "[UpstreamPool] retrying on a new raw connection");
                                  }),
            1);
}

TEST_F(RawClientTest, FailingConnectFallsBackToTheStandardClient) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await proxy::testing::write_all(s, proxy::testing::json_answer("{}"));
  });
  ctx_.connect_hook = [](std::string_view, std::uint16_t) {
    return std::optional<std::string>("refused by the test");
  };
  std::vector<std::string> warnings;
  log::set_capture([&](log::Level l, std::string_view, std::string_view m) {
    if (l == log::Level::Warn) warnings.emplace_back(m);
  });
  auto r = send(post(up.url()));
  log::set_capture({});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(body_of(*r), "{}");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("refused by the test"), std::string::npos);
  // The standard client writes its own header case.
  EXPECT_EQ(up.last_head().find("X-Api-Key"), std::string::npos);
}

TEST_F(RawClientTest, NewConnectionClosedAfterTheWriteIsFinal) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    s.close();
    co_return;
  });
  auto r = send(post(up.url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProxyErrorKind::ForwardFailed);
  EXPECT_EQ(up.requests(), 1);
}

TEST_F(RawClientTest, LateHeadTimesOut) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await proxy::testing::sleep_for(3s);
  });
  RawRequest req = post(up.url());
  req.timeout = 1s;
  auto r = send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProxyErrorKind::Timeout);
  EXPECT_EQ(r.error().message, "请求超时: 1s");
}

TEST_F(RawClientTest, ConnectTunnelWithBasicCredentialsAndNoFallbackThroughAProxy) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    co_await proxy::testing::write_all(s, proxy::testing::json_answer("{}"));
  });
  proxy::testing::ConnectProxy proxy(rt_, basic_proxy_credentials("x/y:p:q"));
  RawRequest req = post(up.url());
  req.proxy_url = proxy.url("x%2Fy:p%3Aq@");
  for (int i = 0; i < 2; ++i) {
    auto r = send(req);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(body_of(*r), "{}");
  }
  EXPECT_EQ(proxy.tunnels.load(), 1);
  EXPECT_EQ(up.connections(), 1);
  EXPECT_NE(up.last_head().find("X-Api-Key: k\r\n"), std::string::npos);

  req.proxy_url = proxy.url("");
  auto refused = send(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ProxyErrorKind::AuthError);
  EXPECT_EQ(refused.error().message,
            "Proxy authentication required (407): HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(up.requests(), 2);  // no fallback sent it directly
}

}  // namespace
}  // namespace tallowby::proxy::raw_client
