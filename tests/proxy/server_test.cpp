// The proxy server end to end on loopback: a real listener, a scripted upstream and an
// in-memory database whose current Claude provider points at it.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>

#include "core/log.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/live_state.hpp"
#include "proxy/handlers/messages.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The tests drive a running proxy from both sides and compare the two. A scripted MockUpstream
// records what reaches it, use_upstream or set_provider stores where requests should go, and
// start() gives the port that http_call or a raw socket then talks to. Raw sockets serve the cases
// where header case, the cutting of bytes or the life of a connection matters. After the reply has
// been read, a test looks at the upstream's last head and request count, the usage rows from
// wait_rows, or the server's status counters. The streamed sample below names the upstream model
// once and reports usage in two events, which the streaming tests rely on.
std::string sse_answer() {
  return "event: message_start\n"
         R"(data: {"type":"message_start","message":{"id":"msg_02","type":"message","role":"assistant","model":"upstream-model-7","content":[],"usage":{"input_tokens":30,"output_tokens":1}}})"
         "\n\n"
         "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi there"}})"
         "\n\n"
         "event: message_delta\n"
         R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"
         "\n\n"
         "event: message_stop\n"
         R"(data: {"type":"message_stop"})"
         "\n\n";
}

// Without a line end in the head, find gives npos and substr returns the whole text, so a
// malformed head shows up in full in the failed comparison.
std::string upstream_head_line(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// Covers the plain path on both sides: the head as the upstream saw it, the body as the tool got
// it, then the usage row and the counters left behind once the exchange is over.
TEST_F(ProxyServerTest, JsonAnswerComesBackByteExactWithTheRequestedModelAndLeavesAUsageRow) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  // PROXY_MANAGED is the placeholder a tool holds in place of a key. The checks below follow it,
  // and x-request-id, to see that neither goes out, while anthropic-version does.
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest),
                      {{"x-api-key", "PROXY_MANAGED"},
                       {"anthropic-version", "2023-06-01"},
                       {"x-forwarded-for", "10.0.0.1"},
                       {"x-request-id", "abc"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  // The expected text is the upstream's own with the model name replaced and nothing else touched.
  // Parsing and writing the JSON again would fail here as soon as spacing or key order changed.
  EXPECT_EQ(r.body, replace_all(std::string(kSimpleAnswer), "upstream-model-7", "claude-sonnet-4"));

  const std::string head = upstream.last_head();
  EXPECT_EQ(upstream_head_line(head), "POST /v1/messages HTTP/1.1");
  // Two checks are needed: this one shows that the stored key went out, the next that the
  // placeholder was not left beside it in another header.
  EXPECT_NE(head.find("x-api-key: sk-test-key-0123456789"), std::string::npos) << head;
  EXPECT_EQ(head.find("PROXY_MANAGED"), std::string::npos) << head;
  EXPECT_EQ(head.find("x-request-id"), std::string::npos) << head;
  EXPECT_NE(head.find("anthropic-version: 2023-06-01"), std::string::npos) << head;
  EXPECT_NE(head.find("anthropic-beta: claude-code-20250219"), std::string::npos) << head;

  auto rows = wait_rows(1);
  // The size is asserted, not just expected, because rows[0] on an empty list would be undefined
  // behaviour.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 200);
  EXPECT_EQ(rows[0].input, 12);
  EXPECT_EQ(rows[0].output, 5);
  EXPECT_EQ(server_->status().success_requests, 1u);
  // The connection count must be back at zero too: a request that is finished but still counted
  // would show here, not in the success counter.
  EXPECT_EQ(server_->status().active_connections, 0u);
}

// A tool that writes its header names in its own case, twice on one kept-alive connection.
TEST_F(ProxyServerTest, ToolHeaderCaseAndOrderReachTheUpstreamOnEveryRequestOfAConnection) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();

  // A plain socket is used so that the header names go out exactly as typed and both requests
  // travel on one connection.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request = fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Api-Key: PROXY_MANAGED\r\n"
      "Anthropic-Version: 2023-06-01\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      port, kSimpleRequest.size(), kSimpleRequest);
  // One buffer serves both reads. http::read may take in more bytes than the first answer needs,
  // and what is left over has to be there for the next call.
  beast::flat_buffer buf;
  std::vector<std::string> heads;
  for (int i = 0; i < 2; ++i) {
    asio::write(sock, asio::buffer(request));
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    ASSERT_EQ(res.result_int(), 200u) << res.body();
    // The head is copied in each round, since the second request replaces what last_head()
    // returns.
    heads.push_back(upstream.last_head());
  }
  // Two requests over one upstream connection: the proxy kept it open and used it again. Comparing
  // the two heads then shows that a request on a reused connection is written the same way as on a
  // new one.
  EXPECT_EQ(upstream.connections(), 1);
  EXPECT_EQ(upstream.requests(), 2);
  EXPECT_EQ(heads[0], heads[1]);
  const std::string& head = heads[0];
  // The tool's names keep their case and order; the forwarder's own go out in lower case.
  const auto host = head.find("\r\nHost: 127.0.0.1:");
  // The leading line end ties the match to the start of a header line, and the closing one to the
  // end of the value. As find is case-sensitive, a key sent as "x-api-key" would not match.
  const auto key = head.find("\r\nX-Api-Key: sk-test-key-0123456789\r\n");
  const auto version = head.find("\r\nAnthropic-Version: 2023-06-01\r\n");
  const auto type = head.find("\r\nContent-Type: application/json\r\n");
  ASSERT_NE(host, std::string::npos) << head;
  ASSERT_NE(key, std::string::npos) << head;
  ASSERT_NE(version, std::string::npos) << head;
  ASSERT_NE(type, std::string::npos) << head;
  // Increasing offsets in the head prove the order: Host, then the key, the version and the
  // content type, as in the request above.
  EXPECT_LT(host, key);
  EXPECT_LT(key, version);
  EXPECT_LT(version, type);
  EXPECT_NE(head.find("\r\nanthropic-beta: "), std::string::npos) << head;
  // A lower-case name here would mean that the key was added as a second header instead of being
  // put into the tool's own one.
  EXPECT_EQ(head.find("x-api-key"), std::string::npos) << head;
  EXPECT_EQ(head.find("PROXY_MANAGED"), std::string::npos) << head;
}

// Headers meant for one hop stop at the proxy: "Connection", every header it names, and the
// standard hop-by-hop set, whatever their case and however many "Connection" lines name them.
TEST_F(ProxyServerTest, HopByHopHeadersAndTheHeadersConnectionNamesStopAtTheProxy) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Three Connection lines are spread over the head, naming x-secret, close and X-Other. The last
  // names a header that is sent as "x-other", so the names must be collected from all the lines
  // and compared without regard to case. X-Kept is named by none of them and has to survive.
  const std::string request = fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: x-secret\r\n"
      "Connection: close\r\nX-Secret: 1\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
      "Trailer: x-checksum\r\nUpgrade: h2c\r\nProxy-Connection: keep-alive\r\n"
      "Connection: X-Other\r\nx-other: 2\r\nX-Kept: 3\r\n"
      "X-Api-Key: PROXY_MANAGED\r\nAnthropic-Version: 2023-06-01\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, kSimpleRequest.size(), kSimpleRequest);
  asio::write(sock, asio::buffer(request));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  ASSERT_EQ(res.result_int(), 200u) << res.body();

  const std::string head = upstream.last_head();
  EXPECT_EQ(head, fmt::format("POST /v1/messages HTTP/1.1\r\n"
                              "Host: {}\r\n"
                              "X-Kept: 3\r\n"
                              "X-Api-Key: sk-test-key-0123456789\r\n"
                              "Anthropic-Version: 2023-06-01\r\n"
                              "Content-Type: application/json\r\n"
                              "anthropic-beta: claude-code-20250219\r\n"
                              "Content-Length: {}\r\n\r\n",
                              upstream.url("").substr(std::string_view("http://").size()),
                              kSimpleRequest.size()));
}

// The routing read is reused between requests; each of its sources changing sends the next
// request where the change says.
TEST_F(ProxyServerTest, RoutingFollowsEachChangeOfWhatItWasReadFrom) {
  auto answer = [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  };
  // Both upstreams give the same answer, so the request counts alone tell where a call went. Over
  // the test they run a=2, b=1, a=3, b=2.
  MockUpstream a(rt_, answer);
  MockUpstream b(rt_, answer);
  use_upstream(a.url(""));
  // The second provider is stored but not made current, so the first two calls must still go to
  // the first upstream.
  models::Provider p2;
  p2.id = "p2";
  p2.name = "Second";
  p2.settings_config = json::parse(fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}",)"
                                               R"("ANTHROPIC_API_KEY":"sk-second-0123456789"}}}})",
                                               b.url("")))
                           .value();
  ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Claude, p2));
  const auto port = start();
  auto call = [&] {
    Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest),
                        {{"x-api-key", "PROXY_MANAGED"}});
    EXPECT_EQ(r.status, 200u) << r.body;
  };
  call();
  // Nothing has changed since the call before, so this one may use the routing already read, and
  // it must lead to the same place.
  call();
  EXPECT_EQ(a.requests(), 2);

  // First source: the current provider's row in the database. The running server has to notice the
  // change without a restart.
  ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Claude, "p2"));
  call();
  EXPECT_EQ(b.requests(), 1);

  // Second source: the choice kept in the settings. The database row still says p2, so reaching
  // the first upstream shows that the setting wins over the row.
  ASSERT_TRUE(settings::set_current_provider(models::AppType::Claude, "p1"));
  call();
  EXPECT_EQ(a.requests(), 3);

  // Third source: the mode state in the home directory. It is loaded, edited and saved as a whole,
  // which keeps whatever else it holds. The setting still says p1, so reaching the second upstream
  // shows that a proxy route wins over it.
  auto live = mode::load_live_state(home_.path());
  ASSERT_TRUE(live);
  live->apps["claude"].mode = mode::Mode::Proxy;
  live->apps["claude"].proxy_route = "p2";
  ASSERT_TRUE(mode::save_live_state(home_.path(), *live));
  call();
  EXPECT_EQ(b.requests(), 2);
}

// Streaming counterpart of the JSON test, sent to the path with the "/claude" prefix. The model
// name has to be replaced in the events as they pass, with the other bytes left alone.
TEST_F(ProxyServerTest, StreamedAnswerComesBackByteExactWithTheRequestedModel) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    std::string body = sse_answer();
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n");
    // Two writes, so the proxy sees the events in more than one piece.
    co_await write_all(s, body.substr(0, 100));
    // The pause keeps the two writes from arriving as one. The first 100 bytes are the 21 of the
    // event line and 79 of its data line, ending right after "role":, so the proxy holds half an
    // event and has not yet seen the model name.
    co_await sleep_for(std::chrono::milliseconds(20));
    co_await write_all(s, body.substr(100));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/claude/v1/messages", std::string(kSimpleStreamRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, replace_all(sse_answer(), "upstream-model-7", "claude-sonnet-4"));
  // The proxy asks the upstream for an uncompressed stream, so the events come as text it can
  // search.
  EXPECT_NE(upstream.last_head().find("accept-encoding: identity"), std::string::npos);
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  // The two counts come from different events: 30 input tokens from message_start, and 9 output
  // tokens from message_delta, which replaces the 1 announced at the start.
  EXPECT_EQ(rows[0].input, 30);
  EXPECT_EQ(rows[0].output, 9);
}

// The debug line of a streamed answer lists each loggable header value as printable text, cut
// at 160 characters with "…"; a value that is not printable is left out, its name kept.
TEST_F(ProxyServerTest, HeaderSummaryShowsPrintableExcerptsOfTheValues) {
  // The two lengths stand on either side of the limit: 200 characters must be cut to 160 and
  // marked, while exactly 160 must come through whole and unmarked.
  const std::string long_id(200, 'r');
  const std::string exact_id(160, 'q');
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    std::string body = sse_answer();
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Request-Id: " +
                              long_id + "\r\nRequest-Id: " + exact_id +
                              "\r\nX-Ratelimit-Remaining: 1\t2\r\nX-Correlation-Id: caf\xc3\xa9"
                              "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  use_upstream(upstream.url(""));
  // The log level is shared by the whole process, so the old value is kept and put back for the
  // tests that follow.
  const log::Level before = log::max_level();
  log::set_max_level(log::Level::Debug);
  std::mutex log_mu;
  std::string summary;
  // The capture may be called from a thread of the server while the test goes on in its own, hence
  // the mutex around summary. Other messages are let through unrecorded, so later log lines do not
  // overwrite the one wanted.
  log::set_capture([&](log::Level, std::string_view, std::string_view msg) {
    if (msg.find("已接收上游流式响应") != std::string_view::npos) {
      std::lock_guard lock(log_mu);
      summary = std::string(msg);
    }
  });
  const auto port = start();
  Reply r = http_call(port, "POST", "/claude/v1/messages", std::string(kSimpleStreamRequest));
  // The capture refers to log_mu and summary, which die with this test. It is removed before the
  // first ASSERT, because a failed ASSERT returns at once and would leave the logger calling into
  // dead locals.
  log::set_capture({});
  log::set_max_level(before);
  ASSERT_EQ(r.status, 200u) << r.body;
  std::lock_guard lock(log_mu);
  // Each part carries its neighbours' separators, which pins where a value ends. A tab counts as
  // printable and is kept, while the two bytes of "é" do not, so x-correlation-id stands as a bare
  // name. x-request-id closes the list although the upstream sent it ahead of the other three.
  const std::string parts[] = {
      "x-request-id=" + long_id.substr(0, 160) + "\u2026]",
      ", request-id=" + exact_id + ", ",
      ", x-ratelimit-remaining=1\t2, ",
      ", x-correlation-id, ",
  };
  for (const std::string& part : parts) {
    EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;
  }
}

// A tool that reads late leaves the socket full: the stream's chunks go out in as many writes as
// it takes, each arriving whole and framed.
TEST_F(ProxyServerTest, StreamToAToolThatReadsLateComesBackWhole) {
  std::string body = sse_answer();
  // One event carries a little over 4,000 bytes, so the 4,000 copies below make a stream of about
  // 16 MB. That is meant to be more than the sockets on the way can hold while the tool is not
  // reading.
  const std::string delta =
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
      std::string(4000, 'z') + "\"}}\n\n";
  std::string deltas;
  for (int i = 0; i < 4000; ++i) {
    deltas += delta;
  }
  // The copies go in ahead of the closing message_delta, so the stream keeps a valid order: start,
  // content, final usage, stop.
  body.insert(body.find("event: message_delta"), deltas);
  MockUpstream upstream(rt_, [body](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n");
    co_await write_all(s, body);
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/claude/v1/messages", std::string(kSimpleStreamRequest), {},
                      std::chrono::milliseconds(300));
  ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
  // EXPECT_TRUE on a comparison is used in place of EXPECT_EQ, which would print both bodies of
  // some 16 MB on a mismatch. The status check above cuts its text to 200 characters for the same
  // reason.
  EXPECT_TRUE(r.body == replace_all(body, "upstream-model-7", "claude-sonnet-4"));
}

// The client holds back its body until the interim answer has come. A server that waited for the
// body first would leave both sides waiting, and the test would hang in the first read_until.
TEST_F(ProxyServerTest, ClientWaitingForContinueGetsItBeforeSendingTheBody) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string head =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: "
      "100-continue\r\nContent-Length: " +
      std::to_string(kSimpleRequest.size()) + "\r\n\r\n";
  asio::write(sock, asio::buffer(head));
  // read_until may read past the blank line it looks for, so the same buffer is passed to the
  // second read and no byte of the real answer is lost.
  asio::streambuf interim;
  asio::read_until(sock, interim, "\r\n\r\n");
  std::string line(asio::buffers_begin(interim.data()), asio::buffers_end(interim.data()));
  EXPECT_TRUE(line.starts_with("HTTP/1.1 100 Continue")) << line;
  asio::write(sock, asio::buffer(kSimpleRequest.data(), kSimpleRequest.size()));
  boost::system::error_code ec;
  // The interim answer was never consumed and is still in the buffer. It does not contain the
  // model name, so the match can only come from the final answer.
  asio::read_until(sock, interim, "claude-sonnet-4", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(upstream.requests(), 1);
}

// A request is read however its bytes are cut: two in one write are answered in turn, one sent a
// few bytes at a time, with its body after its head or in chunks is answered once, and a
// malformed head after a good request ends the connection once the good one is answered.
TEST_F(ProxyServerTest, RequestsAreReadHoweverTheirBytesAreCut) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  const std::string head =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kSimpleRequest.size()) + "\r\n\r\n";
  const std::string one = head + std::string(kSimpleRequest);
  // A body far larger than the server's first read, padded with white space inside the object.
  const std::string padded =
      "{" + std::string(100 * 1024, ' ') + std::string(kSimpleRequest.substr(1));
  const std::string large =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(padded.size()) + "\r\n\r\n" + padded;
  // The body is split after its tenth byte, so the first chunk has the size line "a" and the
  // second carries the rest. The proxy has to join them before the JSON makes sense.
  const std::string chunked =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
      fmt::format("{:x}\r\n{}\r\n", 10, kSimpleRequest.substr(0, 10)) +
      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kSimpleRequest.size() - 10, kSimpleRequest.substr(10));
  // Cuts a text into pieces of the given size, the last one shorter if need be: 15 characters by 7
  // give pieces of 7, 7 and 1. The joined pieces are always the original text, so only the cutting
  // differs between cases.
  const auto bits_of = [](const std::string& text, std::size_t size = 7) {
    std::vector<std::string> bits;
    for (std::size_t at = 0; at < text.size(); at += size) {
      bits.push_back(text.substr(at, size));
    }
    return bits;
  };
  // `writes` holds the pieces in sending order, `answers` the number of 200s to read back, and
  // `closed_after` whether a refusal and the end of the connection must follow them.
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    int answers;
    bool closed_after;
  };
  // Where a second request is glued to the first, the server must keep the bytes it read past the
  // first body and start the next head with them. Pieces of 9,217 bytes are there to keep the cuts
  // away from round read sizes.
  const Case cases[] = {
      {"two in one write", {one + one}, 2, false},
      {"a few bytes at a time", bits_of(one), 1, false},
      {"chunked body", {chunked + one}, 2, false},
      {"chunked body a few bytes at a time", bits_of(chunked), 1, false},
      {"body after the head", {head, std::string(kSimpleRequest)}, 1, false},
      {"large body and the next request in one write", {large + one}, 2, false},
      {"large body in uneven pieces", bits_of(large, 9 * 1024 + 1), 1, false},
      {"malformed head after a good request",
       {one + "GET / HTTP/1.1\r\nBad Header\r\n\r\n"},
       1,
       true},
  };
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Without no_delay the system may gather the small writes into larger segments, and the server
    // would never see the cuts the case is about. The short sleep after each write serves the same
    // end.
    sock.set_option(tcp::no_delay(true));
    for (const std::string& w : c.writes) {
      asio::write(sock, asio::buffer(w));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Answers to requests sent together may also arrive together. The buffer lives as long as the
    // connection, so what one read took in too much is handed to the next.
    beast::flat_buffer buf;
    for (int i = 0; i < c.answers; ++i) {
      http::response<http::string_body> res;
      boost::system::error_code ec;
      http::read(sock, buf, res, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_NE(res.body().find("claude-sonnet-4"), std::string::npos) << res.body();
      ++answered;
    }
    if (c.closed_after) {
      // A malformed head is refused with 400, and the connection ends there.
      http::response<http::string_body> refused;
      boost::system::error_code ec;
      http::read(sock, buf, refused, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(refused.result_int(), 400u) << refused.body();
      EXPECT_FALSE(refused.keep_alive());
      // The refusal must be the last thing on the connection: another read has to fail, by end of
      // stream or by error.
      http::response<http::string_body> more;
      http::read(sock, buf, more, ec);
      EXPECT_TRUE(ec) << "served past a malformed head";
    }
  }
  // The cases add up to 2+1+2+1+1+2+1+1 = 11 answers, and the upstream must have seen as many
  // requests. The refused head is not among them.
  EXPECT_EQ(upstream.requests(), answered);
}

// The answer has to be unpacked before the model name can be replaced and the tokens counted. The
// length sent by the upstream is that of the packed bytes, so it no longer fits what the tool
// receives.
TEST_F(ProxyServerTest, GzipAnswerReachesTheToolAsTheSameJson) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    std::string packed = gzip(kSimpleAnswer);
    co_await write_all(s,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: "
                       "gzip\r\nContent-Length: " +
                           std::to_string(packed.size()) + "\r\n\r\n" + packed);
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(r.header("content-encoding")) << "the answer is decoded before the model is set";
  EXPECT_EQ(r.body, replace_all(std::string(kSimpleAnswer), "upstream-model-7", "claude-sonnet-4"));
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 12);
}

// An error from the upstream is passed on in its own words: the same status and the same body
// bytes, not wrapped in the proxy's error form. It still counts as failed and leaves a usage row
// with its status.
TEST_F(ProxyServerTest, UpstreamErrorPassesStatusAndBodyAndIsLogged) {
  constexpr std::string_view kBody =
      R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s,
                       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
                       "Content-Length: " +
                           std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, kBody);
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 429);
  EXPECT_EQ(server_->status().failed_requests, 1u);
}

TEST_F(ProxyServerTest, RefusedConnectionAnswers502AndWritesAFailedRow) {
  // Port 0 lets the system pick a free port. The acceptor is closed at the end of the block, so
  // nothing listens there any more and a connection attempt is refused at once instead of running
  // into a time-out.
  std::uint16_t dead_port = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead_port = a.local_endpoint().port();
  }
  use_upstream("http://127.0.0.1:" + std::to_string(dead_port));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  EXPECT_EQ(r.status, 502u) << r.body;
  auto body = json::parse(r.body);
  ASSERT_TRUE(body);
  // The type "proxy_error" tells the tool that the proxy itself gives this answer, as there was no
  // upstream answer to pass on.
  EXPECT_EQ((*body)["error"]["type"], "proxy_error");
  auto rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 502);
  // No answer came that could name a model, so the row takes the one the tool asked for.
  EXPECT_EQ(rows[0].model, "claude-sonnet-4");
  ASSERT_TRUE(rows[0].error);
  // The row keeps the text a user is shown, not the error's display text.
  EXPECT_TRUE(rows[0].error->starts_with("转发失败: ")) << *rows[0].error;
}

// Whole and streamed requests are both tried against an upstream that accepts the connection and
// then says nothing, and both have to end in 504.
TEST_F(ProxyServerTest, ConfiguredTimeOutsEndSilentUpstreams) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(3000));
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  // The limits must run out before the upstream's 3,000 ms of silence are over; otherwise both
  // calls would get its 200.
  set_timeouts(1, 1, 1);
  const auto port = start();
  Reply whole = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  EXPECT_EQ(whole.status, 504u) << whole.body;
  Reply streamed = http_call(port, "POST", "/v1/messages", std::string(kSimpleStreamRequest));
  EXPECT_EQ(streamed.status, 504u) << streamed.body;
  auto rows = wait_rows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, 504);
}

TEST_F(ProxyServerTest, ProviderPointingAtTheProxyItselfIsRefusedWithNothingSent) {
  // The server is started before the provider is set, because its port has to be known to point
  // the provider back at it.
  const auto port = start();
  use_upstream("http://localhost:" + std::to_string(port));
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_NE(r.body.find("own proxy listener"), std::string::npos) << r.body;
  // Only the tool's own request reached the proxy.
  EXPECT_EQ(server_->status().total_requests, 1u);
}

// The guard runs before the body is converted: a looping card whose conversion would fail still
// answers the loop.
TEST_F(ProxyServerTest, LoopingCardIsRefusedBeforeItsBodyIsConverted) {
  const auto port = start();
  use_upstream("http://localhost:" + std::to_string(port), "sk-test-key-0123456789",
               "openai_responses");
  // The web_search tool entry is the part that cannot be converted. The status might not tell one
  // refusal from the other, so the text is checked for the loop message as well.
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4","max_tokens":8,"messages":[{"role":"user","content":"hi"}],)"
      R"("tools":[{"type":"web_search_20250305","name":"web_search","response_inclusion":"all"}]})");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_NE(r.body.find("own proxy listener"), std::string::npos) << r.body;
  EXPECT_EQ(server_->status().total_requests, 1u);
}

// A full-URL card's base URL is the whole upstream URL.
TEST_F(ProxyServerTest, FullUrlCardSendsToItsBaseUrlAsWritten) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  models::ProviderMeta meta;
  meta.is_full_url = true;
  // The stored address already has a path. The request goes to /gateway/claude/send alone, without
  // the tool's own /v1/messages being added behind it.
  set_provider(json::Value{{"env",
                            {{"ANTHROPIC_BASE_URL", upstream.url("/gateway/claude/send")},
                             {"ANTHROPIC_API_KEY", "sk-test-key-0123456789"}}}},
               meta);
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(upstream_head_line(upstream.last_head()), "POST /gateway/claude/send HTTP/1.1");
}

// Three damaged settings meet two kinds of handling: a bad address or key refuses the request
// before a connection is used, while a bad user agent is dropped and the request goes on.
TEST_F(ProxyServerTest, BadStoredSettingsNeverReachTheWire) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  const auto port = start();

  // A line break at the end of the address is refused as a configuration error, not trimmed off.
  use_upstream(upstream.url("") + "\n");
  Reply url = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  EXPECT_EQ(url.status, 400u) << url.body;
  EXPECT_NE(url.body.find("配置错误"), std::string::npos) << url.body;

  // Written out as it stands, this key would end its own header line and begin another,
  // x-injected. It is refused with 401, as a key that cannot be used.
  use_upstream(upstream.url(""), "sk-key\r\nx-injected: 1");
  Reply key = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  EXPECT_EQ(key.status, 401u) << key.body;
  // Checked here because the third request below is meant to reach the upstream; after it the
  // count could no longer show that the first two were stopped.
  EXPECT_EQ(upstream.requests(), 0);

  models::ProviderMeta meta;
  // The control byte makes this value unfit for a header. The tool's own user agent is sent in its
  // place, which is why the call below sets one that can be recognised.
  meta.custom_user_agent = "agent\x01";
  json::Value env = json::Value::object();
  env["ANTHROPIC_BASE_URL"] = upstream.url("");
  env["ANTHROPIC_API_KEY"] = "sk-test-key-0123456789";
  json::Value settings = json::Value::object();
  settings["env"] = env;
  set_provider(settings, meta);
  Reply ua = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest),
                       {{"user-agent", "claude-cli/2.0"}});
  EXPECT_EQ(ua.status, 200u) << ua.body;
  EXPECT_NE(upstream.last_head().find("user-agent: claude-cli/2.0"), std::string::npos);
}

// A setting that an imported database or a sync download brought damaged takes its defaults
// for request handling; so does a stack flag whose mode state cannot be read. Requests go on.
TEST_F(ProxyServerTest, DamagedRequestSettingsFallBackToTheirDefaultsAndRequestsAreServed) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
  ASSERT_TRUE(cfg);
  cfg->auto_failover_enabled = true;  // so the stack flag is read too
  ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  // With failover on, the provider has to be in the queue as well, so that the request still has
  // somewhere to go.
  ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, "p1"));
  // The stack flag is made to fail for the whole test, so each request below meets this error
  // along with one damaged setting.
  stack_routes_.stack_enabled = [](const core::fs::Path&, models::AppType) -> Result<bool> {
    return std::unexpected(AppError::message("live-state.json: expected value at line 1"));
  };
  const auto port = start();

  using Read = bool (*)(const database::Database&);
  struct Setting {
    std::string_view key;
    Read reads;
  };
  // Each key is paired with the function that reads it strictly. The lambdas capture nothing, so
  // they convert to the plain function pointer held in Setting.
  const Setting settings[] = {
      {"copilot_optimizer_config",
       [](const database::Database& d) { return database::dao::get_copilot_optimizer_config(d).has_value(); }},
      {"optimizer_config",
       [](const database::Database& d) { return database::dao::get_optimizer_config(d).has_value(); }},
      {"rectifier_config",
       [](const database::Database& d) { return database::dao::get_rectifier_config(d).has_value(); }},
      {"privacy_filter_config",
       [](const database::Database& d) { return database::dao::get_privacy_filter_config(d).has_value(); }},
  };
  // The list goes from text that is no JSON at all to valid JSON of the wrong shape: a bare
  // string, a null where a flag belongs, the same key given twice, and an array in place of an
  // object.
  const std::string_view damaged[] = {
      "{not json", "", "null", "\"text\"", R"({"enabled":null})",
      R"({"enabled":true,"enabled":false})", "[true,true,true,true,true,true,true,true,true,true]",
  };
  int served = 0;
  for (const Setting& setting : settings) {
    for (std::string_view value : damaged) {
      ASSERT_TRUE(database::dao::set_setting(db(), setting.key, value));
      // This proves the premise: if the strict read accepted the value, a 200 below would say
      // nothing about falling back to defaults.
      ASSERT_FALSE(setting.reads(db())) << setting.key << " = " << value << " reads";
      Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
      EXPECT_EQ(r.status, 200u) << setting.key << " = " << value << ": " << r.body;
      served += r.status == 200u ? 1 : 0;
    }
    // The row is removed before the next setting is tried, so a failure points to one damaged
    // setting and not to a mix.
    ASSERT_TRUE(database::dao::delete_setting(db(), setting.key));
  }
  // Four settings with seven values each make 28 requests, and each one served must have gone to
  // the upstream rather than been answered by the proxy itself.
  EXPECT_EQ(upstream.requests(), served);
}

TEST_F(ProxyServerTest, RequestThatCannotReserveBufferSpaceGets503) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  // Other bodies in flight hold all but a little of the budget.
  BodyBudget small(1024);
  // 1,000 of the 1,024 bytes are taken, which leaves 24, too few for the request body. The
  // reservation has to stay alive until the end, as the last check still counts on it.
  auto others = small.try_reserve(1000);
  ASSERT_TRUE(others);
  const auto port = start({}, &small);
  Reply r = http_call(port, "POST", "/v1/messages", std::string(kSimpleRequest));
  EXPECT_EQ(r.status, 503u) << r.body;
  auto body = json::parse(r.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["error"]["type"], "proxy_error");
  EXPECT_EQ(upstream.requests(), 0);

  // Without a declared length the body is counted as it arrives.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The chunked form hides the full size from the head, so the refusal can come only once the body
  // is being read. The result must be the same 503.
  const std::string chunked =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
      fmt::format("{:x}\r\n", kSimpleRequest.size()) + std::string(kSimpleRequest) + "\r\n0\r\n\r\n";
  asio::write(sock, asio::buffer(chunked));
  asio::streambuf answer;
  boost::system::error_code ec;
  // Reads until the server closes the connection. The end of the stream is reported through ec, so
  // an error is expected here and is not checked.
  asio::read(sock, answer, ec);
  std::string text(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  EXPECT_TRUE(text.starts_with("HTTP/1.1 503")) << text;
  EXPECT_EQ(upstream.requests(), 0);
  // Both refused requests must have given back whatever they had reserved, leaving just the 1,000
  // bytes held by this test.
  EXPECT_EQ(small.in_use(), 1000u);
}

TEST_F(ProxyServerTest, BodyLimitTakesTheLimitAndRefusesOneByteMore) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  ServerLimits limits;
  limits.request_body_limit = 200;
  const auto port = start(limits);
  // Builds a JSON body of exactly `size` bytes. The start takes 34 and the closing quote and brace
  // 2, so 200 needs 164 letters of padding. A size under 36 would make the unsigned subtraction
  // wrap round.
  auto body_of = [](std::size_t size) {
    std::string b = R"({"model":"claude-sonnet-4","pad":")";
    b += std::string(size - b.size() - 2, 'x');
    return b + "\"}";
  };
  Reply exact = http_call(port, "POST", "/v1/messages", body_of(200));
  EXPECT_EQ(exact.status, 200u) << exact.body;
  // One byte over the limit is enough for 413, and the message names the limit of 200 rather than
  // the size that was sent.
  Reply over = http_call(port, "POST", "/v1/messages", body_of(201));
  EXPECT_EQ(over.status, 413u);
  EXPECT_NE(over.body.find("请求体超过大小上限: 200 字节"), std::string::npos) << over.body;
  EXPECT_EQ(upstream.requests(), 1);
}

TEST_F(ProxyServerTest, BodyWithBrokenFramingGets400AndTheConnectionCloses) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  const std::string head =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The first body fails at its very first size line. The second is a proper chunk: the
  // "\r\n1x\r\n" added when sending ends its data and then gives "1x" as the next size, so the
  // framing breaks after the whole JSON has already been read.
  for (const std::string& rest : {std::string("zz\r\n{}\r\n0\r\n\r\n"),
                                  fmt::format("{:x}\r\n{}", kSimpleRequest.size(), kSimpleRequest)}) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // One write: the server reads every byte before it answers and closes.
    asio::write(sock, asio::buffer(head + rest + "\r\n1x\r\n"));
    asio::streambuf answer;
    boost::system::error_code ec;
    asio::read(sock, answer, ec);  // to the end: the server closes after answering
    std::string text(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    EXPECT_TRUE(text.starts_with("HTTP/1.1 400")) << text;
    EXPECT_NE(text.find("Failed to read request body: "), std::string::npos) << text;
    EXPECT_NE(text.find("\"proxy_error\""), std::string::npos) << text;
  }
  // The head first, then a bad chunk line with far more bytes behind it than the socket buffers
  // hold: the server answers, then takes and drops the rest before it closes, so the client can
  // send its whole request and the answer reaches it (a close over unread bytes resets the
  // connection: the client's write fails and the answer can be lost).
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A small send buffer keeps the client's own system from swallowing the 2 MiB. The write can
    // then finish only if the server really takes the bytes.
    sock.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    asio::write(sock, asio::buffer(head));
    // The pause gives the server time to read the head by itself and begin waiting for the body
    // before the bad chunk line comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    boost::system::error_code write_ec;
    asio::write(sock, asio::buffer("zz\r\n" + std::string(2 * 1024 * 1024, 'x')), write_ec);
    // A write that succeeds shows that the server went on taking bytes after its decision to
    // refuse.
    EXPECT_FALSE(write_ec) << write_ec.message();
    asio::streambuf answer;
    boost::system::error_code ec;
    asio::read(sock, answer, ec);
    std::string text(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    EXPECT_TRUE(text.starts_with("HTTP/1.1 400")) << text << " / " << ec.message();
  }
  EXPECT_EQ(upstream.requests(), 0);
}

TEST_F(ProxyServerTest, UsageLoggingSwitchIsReadWhileOtherRequestsHoldTheStateLock) {
  for (const bool on : {false, true}) {
    // The state is built directly, without a server, so that the test alone decides who holds its
    // lock.
    auto state = std::make_shared<ProxyShared>(db());
    state->listen.enable_logging = on;
    auto enabled = handlers::response_services(state).usage_logging_enabled;
    // The promise makes the order certain: enabled() is called only after the other thread has the
    // lock, not in a lucky moment before it.
    std::promise<void> held;
    std::thread holder([&] {
      std::lock_guard lock(state->mu);  // as a request touching the status does
      held.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    held.get_future().wait();
    // An empty result counts as true. The round with logging off is therefore the telling one: a
    // reader that gave up on the busy lock would come out as true and fail there.
    EXPECT_EQ(enabled().value_or(true), on);
    // The thread uses state and held, both local to this round, so it must end before they do.
    // Destroying a thread that was not joined would also end the program.
    holder.join();
  }
}

TEST_F(ProxyServerTest, LocalRoutesAndRefusals) {
  const auto port = start();
  struct Case {
    std::string_view method;
    std::string_view target;
    HeaderList headers;
    unsigned status;
    std::string_view body_has;
  };
  // These requests are settled by the proxy alone, so no upstream is set up. /v1/responses by GET
  // gets 426 with or without an upgrade header. The last two entries cover the refusals by Origin
  // and by Host, the latter even for the plain health route.
  const Case cases[] = {
      {"GET", "/v1/messages", {}, 405, ""},
      {"GET", "/v1/other", {}, 404, ""},
      {"GET", "/v1/responses", {{"upgrade", "websocket"}}, 426, "websocket_not_supported"},
      {"GET", "/codex/v1/responses", {}, 426, "websocket_not_supported"},
      {"GET", "/health", {}, 200, "\"status\":\"healthy\""},
      {"GET", "/status", {}, 200, "\"running\":true"},
      {"POST",
       "/v1/messages",
       {{"origin", "https://evil.example"}},
       403,
       "requests from web pages are not accepted"},
      {"GET", "/health", {{"host", "evil.example"}}, 403, "unexpected Host header"},
  };
  for (const Case& c : cases) {
    Reply r = http_call(port, c.method, c.target, {}, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.target << ": " << r.body;
  }
  // A 405 has to name the methods that would work, and here that is POST alone.
  Reply not_allowed = http_call(port, "GET", "/v1/messages");
  EXPECT_EQ(not_allowed.header("allow"), "POST");

  // The value of the probe header comes back unchanged, so a caller can tell that this very server
  // answered. The call after it shows that the header is absent when nobody sent it.
  Reply probe = http_call(port, "GET", "/health", {}, {{"x-tallowby-loopback-probe", "abc-123"}});
  EXPECT_EQ(probe.header("x-tallowby-loopback-probe"), "abc-123");
  EXPECT_FALSE(http_call(port, "GET", "/health").header("x-tallowby-loopback-probe"));

  // HEAD gets the same status as GET on this route, but no body may follow.
  Reply head = http_call(port, "HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
}

// A head whose framing or target is ambiguous is answered 400 and the connection closed, before
// anything reaches the upstream.
TEST_F(ProxyServerTest, RepeatedHostOrContentLengthIsRefusedWith400BeforeAnythingIsForwarded) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  const std::string body(kSimpleRequest);
  const std::string local = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  const std::string length = fmt::format("Content-Length: {}\r\n", body.size());
  struct Case {
    std::string_view name;
    std::string head;
    std::string_view says;
  };
  // The repeated headers differ in kind: the same Host twice, a second one in other case with
  // another value, and two lengths that disagree about where the body ends. The bad line has no
  // colon, so it cannot be split into name and value.
  const Case cases[] = {
      {"two Host", local + local + length, "more than one Host header"},
      {"two Host, other case and value", local + "host: evil.example\r\n" + length,
       "more than one Host header"},
      {"two Content-Length", local + length + "Content-Length: 3\r\n", "Content-Length"},
      {"a bad header line", local + length + "Bad Header\r\n", "bad field"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(sock, asio::buffer("POST /v1/messages HTTP/1.1\r\n" + c.head +
                                   "Content-Type: application/json\r\n\r\n" + body));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    // The refusal must arrive as a complete answer that can be parsed. A connection just dropped
    // would fail the ASSERT below.
    http::read(sock, buf, res, ec);
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 400u) << c.name << ": " << res.body();
    EXPECT_NE(res.body().find("无效的请求"), std::string::npos) << c.name << ": " << res.body();
    EXPECT_NE(res.body().find(c.says), std::string::npos) << c.name << ": " << res.body();
    EXPECT_FALSE(res.keep_alive()) << c.name;
  }
  EXPECT_EQ(upstream.requests(), 0);
  // One Host, one length: served.
  EXPECT_EQ(http_call(port, "POST", "/v1/messages", body).status, 200u);
}

TEST_F(ProxyServerTest, IdleAndStalledConnectionsAreDropped) {
  ServerLimits limits;
  // The three waits are cut to a fraction of a second so the test is quick. The checks allow five
  // seconds, which leaves room for a slow machine while still catching a connection that is never
  // closed.
  limits.first_request_wait = std::chrono::milliseconds(300);
  limits.idle_between_requests = std::chrono::milliseconds(300);
  limits.stalled_inside_request = std::chrono::milliseconds(200);
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kSimpleAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start(limits);
  // Sends the given bytes, then waits in a read until the server ends the connection, and returns
  // how long that took. A byte received instead of an end or an error fails the check, since these
  // clients are owed no answer.
  auto closed_after = [&](std::string_view first_bytes) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(sock, asio::buffer(first_bytes.data(), first_bytes.size()));
    const auto begun = std::chrono::steady_clock::now();
    char c;
    boost::system::error_code ec;
    sock.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec) << "the server answered instead of closing";
    return std::chrono::steady_clock::now() - begun;
  };
  EXPECT_LT(closed_after(""), std::chrono::seconds(5));
  // This head never gets its closing blank line, so the server is left waiting in the middle of
  // it.
  EXPECT_LT(closed_after("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
            std::chrono::seconds(5));
  // Here the head is complete and the body stalls: 40,960 of the 200,000 announced bytes come, and
  // then nothing.
  EXPECT_LT(closed_after("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000"
                         "\r\n\r\n" +
                         std::string(40 * 1024, ' ')),
            std::chrono::seconds(5));
  // After an answer, the wait for the next request is held to the idle limit as well.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(sock, asio::buffer(fmt::format(
                        "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        port, kSimpleRequest.size(), kSimpleRequest)));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  // The answer must promise to keep the connection open. Otherwise the close seen below could
  // simply belong to the answer and would say nothing about the idle limit.
  ASSERT_TRUE(res.keep_alive());
  const auto answered = std::chrono::steady_clock::now();
  char c;
  boost::system::error_code ec;
  sock.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the server sent more instead of closing";
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(5));
}

TEST_F(ProxyServerTest, StartAndStopFollowTheirStates) {
  ProxyServerOptions opts;
  opts.home = home_.path();
  // A host name is not looked up: apart from localhost, the listen address has to be written as an
  // IP address, and anything else fails at start with the text below.
  ProxyServer named(ProxyServerConfig{"my-host", 0, true}, db(), rt_, opts);
  auto bad = named.start();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "地址绑定失败: 无效的地址: invalid IP address syntax");

  // Blanks around the name and its case are ignored for binding, yet the address is reported back
  // just as it was configured. Port 0 asks the system for a free one, so the reported port must be
  // the real one and not 0.
  ProxyServer local(ProxyServerConfig{" LOCALHOST ", 0, true}, db(), rt_, opts);
  auto info = local.start();
  ASSERT_TRUE(info);
  EXPECT_NE(info->port, 0);
  EXPECT_EQ(info->address, " LOCALHOST ");
  EXPECT_TRUE(info->started_at.ends_with("+00:00"));
  // A second start is refused and must leave the first listener alone, so the server still reports
  // that it is running.
  EXPECT_EQ(local.start().error().kind, ProxyErrorKind::AlreadyRunning);
  EXPECT_TRUE(local.status().running);
  EXPECT_TRUE(local.stop());
  EXPECT_FALSE(local.status().running);
  // Stopping twice is an error of its own kind, not a silent success.
  EXPECT_EQ(local.stop().error().kind, ProxyErrorKind::NotRunning);
}

}  // namespace
}  // namespace tallowby::proxy::testing
