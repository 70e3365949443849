// The proxy server against request framing a tool (or any local program) may send: chunk
// trailers of every size, broken chunk framing, transfer codings it cannot undo, a client that
// half-closes after its request, an upstream that switches protocols, and random bytes. Whatever
// comes, the one connection gets its answer or is closed, and the server goes on serving.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <random>

#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {
// Named: the unity build puts this file in one unit with other server tests.
namespace framing {

namespace beast = boost::beast;
namespace http = beast::http;

std::string sse_answer() {
  return "event: message_start\n"
         R"(data: {"type":"message_start","message":{"id":"msg_02","type":"message","role":"assistant","model":"upstream-model-7","content":[],"usage":{"input_tokens":30,"output_tokens":1}}})"
         "\n\n"
         "event: message_stop\n"
         R"(data: {"type":"message_stop"})"
         "\n\n";
}

// A JSON answer, or an event stream when the request asks for one.
awaitable<void> answer(tcp::socket& s, const MockRequest& req) {
  if (req.body.find(R"("stream":true)") == std::string::npos) {
    co_await write_all(s, json_answer(kSimpleAnswer));
    co_return;
  }
  const std::string events = sse_answer();
  co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                            std::to_string(events.size()) + "\r\n\r\n" + events);
}

std::string chunked_head(std::string_view transfer_encoding = "chunked") {
  return fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: {}\r\n\r\n",
      transfer_encoding);
}

// The request body as one chunk, the last chunk, `trailers` and the end.
std::string chunked_body(std::string_view trailers) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n{}\r\n", kSimpleRequest.size(), kSimpleRequest, trailers);
}

struct Exchange {
  unsigned status = 0;  // 0: no answer could be read
  std::string body;
  bool keep_alive = false;
  std::string error;
};

// Sends `bytes` on a fresh connection (ending the sending side after them when `half_close`),
// and reads one answer, waiting at most 10 s.
Exchange send_and_read(std::uint16_t port, std::string_view bytes, bool half_close = false) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
  if (half_close) {
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(sock, buf, parser, ec);
  Exchange out;
  if (ec) {
    out.error = ec.message();
    return out;
  }
  out.status = parser.get().result_int();
  out.body = parser.get().body();
  out.keep_alive = parser.get().keep_alive();
  return out;
}

// Trailers are read and dropped, never merged into the request: within their bounds (64 KiB,
// 128 lines) the request is forwarded as if they were not there; past them it is refused with
// 431 before they are held, and the server goes on serving.
TEST_F(ProxyServerTest, ChunkTrailersWithinTheirBoundsAreDroppedAndLargerOnesGet431) {
  MockUpstream upstream(rt_, answer);
  use_upstream(upstream.url(""));
  const auto port = start();
  const auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += fmt::format("X-Trailer-{}: {}\r\n", i, i);
    }
    return out;
  };
  struct Case {
    std::string_view name;
    std::string trailers;
    unsigned status;
  };
  const Case cases[] = {
      {"none", "", 200},
      {"small", "X-Checksum: 0123abcd\r\n", 200},
      {"Host and Content-Length", "Host: evil.example\r\nContent-Length: 3\r\n", 200},
      {"100 lines", lines(100), 200},
      {"10,000 lines", lines(10'000), 431},
      {"one 1 MiB line", "X-Big: " + std::string(1 << 20, 'a') + "\r\n", 431},
  };
  int forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange r = send_and_read(port, chunked_head() + chunked_body(c.trailers));
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    if (c.status == 200) {
      ++forwarded;
      EXPECT_NE(r.body.find("claude-sonnet-4"), std::string::npos) << r.body;
      EXPECT_NE(upstream.last_body().find(R"("content":"hi")"), std::string::npos)
          << upstream.last_body();
      const std::string head = upstream.last_head();
      EXPECT_EQ(head.find("evil.example"), std::string::npos) << head;
      EXPECT_EQ(head.find("X-Trailer"), std::string::npos) << head;
      EXPECT_EQ(head.find("x-trailer"), std::string::npos) << head;
      EXPECT_NE(head.find(fmt::format("ength: {}\r\n", kSimpleRequest.size())), std::string::npos)
          << head;
    } else {
      EXPECT_NE(r.body.find("Failed to read request body: "), std::string::npos) << r.body;
      EXPECT_FALSE(r.keep_alive);
    }
    EXPECT_EQ(upstream.requests(), forwarded);
    EXPECT_EQ(http_call(port, "GET", "/health").status, 200u);
  }
}

// Where a body ends is the client's to say right: a chunk size that is not plain hex digits, data
// longer than its size or without its line end, and a Transfer-Encoding that is not a list of
// codings ending in chunked are the client's fault (400); a coding the proxy cannot undo is 501;
// a chunk announcing more than the body bound is 413 before its data. Nothing reaches the
// upstream, the connection closes, and the server goes on serving.
TEST_F(ProxyServerTest, BrokenChunkFramingGets400AndATransferCodingItCannotUndoGets501) {
  MockUpstream upstream(rt_, answer);
  use_upstream(upstream.url(""));
  const auto port = start();
  const std::string five = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    unsigned status;
    std::string_view says;
  };
  const Case cases[] = {
      {"size -5", chunked_head() + "-5\r\nhello\r\n0\r\n\r\n", 400, "bad chunk size"},
      {"size with a blank before it", chunked_head() + " 5\r\nhello\r\n0\r\n\r\n", 400,
       "bad chunk size"},
      {"size 0x5", chunked_head() + "0x5\r\nhello\r\n0\r\n\r\n", 400, "bad chunk size"},
      {"data longer than its size", chunked_head() + "3\r\nhello\r\n0\r\n\r\n", 400,
       "bad chunk data end"},
      {"no line end after the data", chunked_head() + "5\r\nhello0\r\n\r\n", 400,
       "bad chunk data end"},
      {"a quoted chunked", chunked_head("\"chunked\"") + five, 400, "malformed Transfer-Encoding"},
      {"a coding after chunked", chunked_head("chunked, gzip") + five, 400, "after chunked"},
      {"gzip before chunked", chunked_head("gzip, chunked") + five, 501,
       "unsupported transfer coding: gzip"},
      {"gzip alone", chunked_head("gzip") + five, 501, "unsupported transfer coding: gzip"},
      // Answered at the size line, as a Content-Length over the bound is: no data follows.
      {"a chunk announcing more than the body bound", chunked_head() + "ffffffffff\r\n", 413,
       "请求体超过大小上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange r = send_and_read(port, c.request);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    if (c.status != 413) {
      EXPECT_NE(r.body.find("无效的请求"), std::string::npos) << r.body;
    }
    EXPECT_FALSE(r.keep_alive);
    EXPECT_EQ(http_call(port, "GET", "/health").status, 200u);
  }
  EXPECT_EQ(upstream.requests(), 0);
  // The same body, framed right, is served.
  EXPECT_EQ(send_and_read(port, chunked_head() + chunked_body("")).status, 200u);
}

// A head past its 64 KiB bound is refused with 431 as its trailers would be.
TEST_F(ProxyServerTest, AHeadPastItsBoundGets431) {
  const auto port = start();
  const Exchange r = send_and_read(
      port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70'000, 'h') +
                "\r\n\r\n");
  EXPECT_EQ(r.status, 431u) << r.error << r.body;
  EXPECT_EQ(http_call(port, "GET", "/health").status, 200u);
}

// A client that sends its whole request and then shuts its sending side is still there to read
// the answer, whole or streamed, whether its end closed before the route began or while the
// upstream was answering; one that closes its socket is gone (ServerFaultsTest covers it).
TEST_F(ProxyServerTest, AClientThatHalfClosesAfterItsRequestStillGetsItsAnswer) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(100));
    co_await answer(s, req);
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  int sent = 0;
  for (const std::string_view body : {kSimpleRequest, kSimpleStreamRequest}) {
    SCOPED_TRACE(body);
    const std::string request = fmt::format(
        "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    const Exchange r = send_and_read(port, request, /*half_close=*/true);
    ++sent;
    EXPECT_EQ(r.status, 200u) << r.error;
    EXPECT_NE(r.body.find("claude-sonnet-4"), std::string::npos) << r.body;
    EXPECT_FALSE(r.keep_alive);
    EXPECT_EQ(upstream.requests(), sent);
  }
}

// An upstream that switches protocols gives no answer a tool can read: the tool gets 502.
TEST_F(ProxyServerTest, AnUpstreamThatSwitchesProtocolsGives502) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\n\r\n\x81\x05hello");
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  for (const std::string_view body : {kSimpleRequest, kSimpleStreamRequest}) {
    SCOPED_TRACE(body);
    Reply r = http_call(port, "POST", "/v1/messages", std::string(body));
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_NE(r.body.find("101"), std::string::npos) << r.body;
  }
  EXPECT_EQ(http_call(port, "GET", "/health").status, 200u);
}

// Random bytes at the proxy port, from a fixed seed: request heads and chunked bodies cut, bent
// and grown at random, and plain noise. After each input the server still answers.
TEST_F(ProxyServerTest, RandomRequestBytesNeverEndTheServer) {
  MockUpstream upstream(rt_, answer);
  use_upstream(upstream.url(""));
  const auto port = start();
  std::mt19937 rng(20270102);
  const auto below = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) {
      c = static_cast<char>(below(256));
    }
    return out;
  };
  // Pieces a request is made of, so the inputs reach past the head.
  const std::string pieces[] = {
      "\r\n", "\r\n\r\n", ":", " ", ";", "0", "5", "-", "0x", "\"", ",", "\n", "\r",
      "Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n",
      "Content-Length: 5\r\n", "Content-Length: 99999999999999999999\r\n", "Host: 127.0.0.1\r\n",
      "Expect: 100-continue\r\n", "0\r\n", "ffffffffffffffff\r\n", "X-T: v\r\n",
      std::string(70'000, 'a'),
  };
  const std::string valid = chunked_head() + chunked_body("X-Checksum: 1\r\n");
  for (int i = 0; i < 1000; ++i) {
    std::string input;
    switch (below(4)) {
      case 0:
        input = noise(below(2048));
        break;
      case 1:
        input = "POST /v1/messages HTTP/1.1\r\n" + noise(below(512));
        break;
      default: {
        input = valid;
        for (std::size_t edits = 1 + below(6); edits > 0; --edits) {
          const std::size_t at = below(input.size() + 1);
          switch (below(4)) {
            case 0:
              input.insert(at, pieces[below(std::size(pieces))]);
              break;
            case 1:
              input.erase(at, below(16));
              break;
            case 2:
              if (at < input.size()) {
                input[at] = static_cast<char>(below(256));
              }
              break;
            default:
              input.insert(at, noise(below(64)));
              break;
          }
        }
        break;
      }
    }
    SCOPED_TRACE(i);
    (void)send_and_read(port, input, /*half_close=*/true);
    ASSERT_EQ(http_call(port, "GET", "/health").status, 200u) << "after input " << i;
  }
}

}  // namespace framing
}  // namespace
}  // namespace tallowby::proxy::testing
