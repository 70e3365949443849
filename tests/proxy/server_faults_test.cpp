// The proxy server under faults on loopback: bodies at the edge of the body budget, clients that
// leave before their answer, floods of idle connections, descriptor exhaustion, streams cut by a
// time-out, and a client's proxy credentials.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "eventually.hpp"
#include "platform/descriptor_limit.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnswer =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"upstream-model-7","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":5}})";

// A Messages request of exactly `size` bytes.
std::string request_of(std::size_t size) {
  std::string b = R"({"model":"claude-sonnet-4","max_tokens":8,"messages":[],"pad":")";
  b += std::string(size - b.size() - 2, 'x');
  return b + "\"}";
}

using tallowby::testing::eventually;

tcp::socket connected(asio::io_context& io, std::uint16_t port) {
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return sock;
}

// Whether the peer closed `sock` within a few seconds (a read that ends without data).
bool closed_by_peer(tcp::socket& sock) {
  timeval tv{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c = 0;
  const ssize_t n = ::recv(sock.native_handle(), &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether `sock` is still open with nothing to read, checked without waiting.
bool still_open(tcp::socket& sock) {
  char c = 0;
  const ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string raw_request(std::uint16_t port, std::string_view body, std::string_view extra = "") {
  return fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      port, extra, body.size(), body);
}

// The soft descriptor limit set to the descriptors open now plus `spare`, for the life of the
// object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++open;
    }
    rlimit lowered = saved_;
    // The listing's own descriptor is counted above and closed again.
    lowered.rlim_cur = std::min(saved_.rlim_max, open - 1 + spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Connections that each trickle in a request head that never ends, one byte every `every`,
// each coming back at once when the server closes it (as a client holding the server's room
// would). Runs on a thread of its own.
class SlowHeaderSenders {
 public:
  SlowHeaderSenders(std::uint16_t port, std::size_t n, std::chrono::milliseconds every)
      : port_(port), fds_(n, -1), thread_([this, every] { run(every); }) {}
  ~SlowHeaderSenders() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  SlowHeaderSenders(const SlowHeaderSenders&) = delete;
  SlowHeaderSenders& operator=(const SlowHeaderSenders&) = delete;

  // Rounds in which every connection sent a byte.
  int rounds() const { return rounds_.load(); }
  // Connections the server closed.
  int closed() const { return closed_.load(); }

 private:
  int open_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run(std::chrono::milliseconds every) {
    static constexpr std::string_view kHead = "POST /v1/messages HTTP/1.1\r\nX-Slow: ";
    std::vector<std::size_t> sent(fds_.size(), 0);
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          fds_[i] = open_one();
          sent[i] = 0;
          if (fds_[i] < 0) {
            continue;
          }
        }
        const char byte = sent[i] < kHead.size() ? kHead[sent[i]] : 'a';
        const ssize_t n = ::send(fds_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        char c = 0;
        const ssize_t peeked = ::recv(fds_[i], &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 || peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds_[i]);
          fds_[i] = -1;
          ++closed_;
          continue;
        }
        ++sent[i];
      }
      ++rounds_;
      std::this_thread::sleep_for(every);  // the senders' own pace
    }
  }

  const std::uint16_t port_;
  std::vector<int> fds_;  // the thread's own until it is joined
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

class ServerFaultsTest : public ProxyServerTest {
 protected:
  // The server started by the first call; later calls answer its port.
  std::uint16_t start_once(ServerLimits limits = {}, BodyBudget* budget = nullptr) {
    if (!port_) {
      port_ = start(limits, budget);
    }
    return port_;
  }
  std::uint16_t port_ = 0;

  // The error messages of proxy_request_logs once `n` rows exist; the database is locked only
  // for each look.
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows_when(std::size_t n) {
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows;
    eventually([&] {
      rows.clear();
      auto conn = db().lock_conn();
      EXPECT_TRUE(conn);
      if (!conn) {
        return true;
      }
      auto stmt = (*conn)->prepare(
          "SELECT status_code, error_message FROM proxy_request_logs ORDER BY created_at");
      while (stmt && stmt->step().value_or(false)) {
        auto row = stmt->row();
        rows.emplace_back(row.get_i64(0).value_or(-1), row.get_opt_text(1).value_or(std::nullopt));
      }
      return rows.size() >= n;
    });
    return rows;
  }
};

TEST_F(ServerFaultsTest, ABodyWithinTheLimitFitsAnIdleBudgetAndOneThatNeverCanGets413) {
  // The real numbers: the largest body the server takes fits the budget it shares.
  EXPECT_LE(ServerLimits{}.request_body_limit, BodyBudget::kDefaultLimit / 2);

  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kAnswer));
  });
  use_upstream(upstream.url(""));
  // The same proportions at a small scale: half the budget holds one body and its parse.
  BodyBudget budget(8000);
  ServerLimits limits;
  limits.request_body_limit = 6000;
  const auto port = start(limits, &budget);
  for (const std::size_t size : {1000u, 4000u}) {
    Reply r = http_call(port, "POST", "/v1/messages", request_of(size));
    EXPECT_EQ(r.status, 200u) << size << ": " << r.body;
    // The server lets the reservation go once its answer is out, which may be after the client
    // has read it.
    EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; }))
        << size << ": " << budget.in_use();
  }
  EXPECT_EQ(upstream.requests(), 2);

  // Larger than the budget can ever hold, although within the request limit: not a 503 to retry.
  Reply sized = http_call(port, "POST", "/v1/messages", request_of(5000));
  EXPECT_EQ(sized.status, 413u) << sized.body;
  EXPECT_NE(sized.body.find("请求体超过大小上限: 4000 字节"), std::string::npos) << sized.body;
  {
    asio::io_context io;
    tcp::socket sock = connected(io, port);
    const std::string body = request_of(5000);
    const std::string chunked = fmt::format(
        "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "{:x}\r\n{}\r\n0\r\n\r\n",
        body.size(), body);
    asio::write(sock, asio::buffer(chunked));
    asio::streambuf answer;
    boost::system::error_code ec;
    asio::read(sock, answer, ec);
    std::string text(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    EXPECT_TRUE(text.starts_with("HTTP/1.1 413")) << text;
  }
  EXPECT_EQ(upstream.requests(), 2);
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

TEST_F(ServerFaultsTest, AClientThatLeavesBeforeTheAnswerEndsItsUpstreamRequest) {
  // The upstream never answers; it notes when the proxy gives its request up.
  auto given_up = std::make_shared<std::atomic<int>>(0);
  MockUpstream upstream(rt_, [given_up](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    char c = 0;
    co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    ++*given_up;
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  const std::string_view bodies[] = {
      R"({"model":"claude-sonnet-4","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
      R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})",
  };
  int sent = 0;
  for (const std::string_view body : bodies) {
    ++sent;
    asio::io_context io;
    tcp::socket sock = connected(io, port);
    asio::write(sock, asio::buffer(raw_request(port, body)));
    ASSERT_TRUE(eventually([&] { return upstream.requests() == sent; })) << body;
    sock.close();
    EXPECT_TRUE(eventually([&] { return given_up->load() == sent; }))
        << "the upstream request outlived its client: " << body;
  }
}

TEST_F(ServerFaultsTest, PastTheConnectionCapTheOldestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 3;
  limits.first_request_wait = 60s;
  limits.idle_between_requests = 60s;
  const auto port = start(limits);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connected(io, port));
  }
  // A fourth connection is served, and the oldest idle one was closed for it.
  Reply health = http_call(port, "GET", "/health");
  EXPECT_EQ(health.status, 200u) << health.body;
  EXPECT_TRUE(closed_by_peer(idle[0]));
  EXPECT_TRUE(still_open(idle[1]));
  EXPECT_TRUE(still_open(idle[2]));
}

// A connection that got its answer waits for its next request with the client watch's wait still
// armed: its tool's close still ends it, and the cap still takes it as idle.
TEST_F(ServerFaultsTest, AConnectionWaitingAfterItsAnswerEndsWithItsToolOrMakesRoomAtTheCap) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kAnswer));
  });
  use_upstream(upstream.url(""));
  ServerLimits limits;
  limits.max_connections = 2;
  limits.first_request_wait = 60s;
  limits.idle_between_requests = 60s;
  const auto port = start(limits);
  asio::io_context io;
  const std::string request = raw_request(
      port,
      R"({"model":"claude-sonnet-4","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  std::vector<tcp::socket> served;
  for (int i = 0; i < 2; ++i) {
    served.push_back(connected(io, port));
    beast::flat_buffer buf;
    for (int round = 0; round < 2; ++round) {
      asio::write(served.back(), asio::buffer(request));
      http::response<http::string_body> res;
      http::read(served.back(), buf, res);
      ASSERT_EQ(res.result_int(), 200u) << res.body();
    }
  }
  Reply health = http_call(port, "GET", "/health");
  EXPECT_EQ(health.status, 200u) << health.body;
  EXPECT_TRUE(closed_by_peer(served[0])) << "the served idle connection was not taken for room";
  ASSERT_TRUE(still_open(served[1]));
  served[1].shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(closed_by_peer(served[1])) << "the tool's close went unseen";
}

TEST_F(ServerFaultsTest, AConnectionThatNeverBeginsARequestIsClosedAfterTheFirstReadWait) {
  ServerLimits limits;
  limits.first_request_wait = 200ms;
  limits.idle_between_requests = 60s;
  const auto port = start(limits);
  asio::io_context io;
  tcp::socket silent = connected(io, port);
  EXPECT_TRUE(closed_by_peer(silent));
}

TEST_F(ServerFaultsTest, AcceptFailuresForWantOfDescriptorsAreLoggedAtMostOnceASecond) {
  const auto port = start();
  // Served once first: what the server sets up on its first connection is in place.
  ASSERT_EQ(http_call(port, "GET", "/health").status, 200u);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> failures;  // guarded by mu
  log::set_capture([&](log::Level, std::string_view, std::string_view message) {
    if (message.find("SRV-005") != std::string_view::npos) {
      std::lock_guard lock(mu);
      failures.push_back(Clock::now());
      cv.notify_all();
    }
  });
  asio::io_context io;
  // The clients' descriptors are taken before the limit leaves none for the server. Each failure
  // has an idle connection give its descriptor back, and the next client takes it, one every
  // pause: enough clients keep the server failing for a few seconds.
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 80; ++i) {
    waiting.emplace_back(io).open(tcp::v4());
  }
  {
    DescriptorLimit none(0);
    ASSERT_TRUE(none.ok());
    for (auto& sock : waiting) {
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return failures.size() >= 2; });
  }
  log::set_capture({});
  std::lock_guard lock(mu);
  ASSERT_GE(failures.size(), 2u);
  EXPECT_GE(failures[1] - failures[0], 900ms);
}

TEST_F(ServerFaultsTest, AStreamCutByAnIdleTimeOutLeavesTheCutInItsUsageRow) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s,
                       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n");
    const std::string event =
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_02","type":"message","role":"assistant","model":"upstream-model-7","content":[],"usage":{"input_tokens":30,"output_tokens":1}}})"
        "\n\n";
    co_await write_all(s, fmt::format("{:x}\r\n{}\r\n", event.size(), event));
    // Then silence, until the proxy gives up.
    char c = 0;
    co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  });
  use_upstream(upstream.url(""));
  set_timeouts(30, 1, 30);
  const auto port = start();
  Reply r = http_call(
      port, "POST", "/v1/messages",
      R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  // The answer had begun: the tool sees it broken off.
  EXPECT_NE(r.body.find("transport error"), std::string::npos) << r.body;
  auto rows = rows_when(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, 200);
  EXPECT_EQ(rows[0].second, "流式响应静默期超时");
}

// An Anthropic stream passed through as it came that its upstream ends before message_stop is
// a cut answer, however the body ended: its row says so, as the converted roads' rows do.
TEST_F(ServerFaultsTest, APassedThroughStreamEndedBeforeMessageStopLeavesACutRow) {
  // Each case's message has its own id: rows of one message id are one request's.
  const auto start_of = [](int id) {
    return fmt::format(
        "event: message_start\n"
        R"(data: {{"type":"message_start","message":{{"id":"msg_{}","type":"message","role":"assistant","model":"upstream-model-7","content":[],"usage":{{"input_tokens":30,"output_tokens":1}}}}}})"
        "\n\n"
        "event: content_block_delta\n"
        R"(data: {{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"half"}}}})"
        "\n\n",
        id);
  };
  const std::string stop = "event: message_stop\n" R"(data: {"type":"message_stop"})" "\n\n";
  const struct {
    const char* name;
    std::string answer;  // the whole upstream answer, after which it closes
    std::optional<std::string> error;
  } cases[] = {
      {"chunked, ended cleanly",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                   start_of(1).size(), start_of(1)),
       "Response body ended early: partial message"},
      {"chunked, closed inside the body",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                   start_of(2).size(), start_of(2)),
       "Response body ended early: partial message"},
      {"ended by the close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
           start_of(3),
       "Response body ended early: partial message"},
      {"whole, ended by the close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
           start_of(4) + stop,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
      co_await write_all(s, c.answer);
      boost::system::error_code ec;
      s.shutdown(tcp::socket::shutdown_both, ec);
    });
    use_upstream(upstream.url(""));
    const auto port = start_once();
    const std::size_t before = rows_when(0).size();
    Reply r = http_call(
        port, "POST", "/v1/messages",
        R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    // The tool gets what came (a body broken off inside a chunk breaks off its answer too).
    EXPECT_TRUE(r.body.find("half") != std::string::npos || r.body.starts_with("transport error"))
        << r.body;
    auto rows = rows_when(before + 1);
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().first, 200);
    EXPECT_EQ(rows.back().second, c.error);
  }
}

// A whole answer that fails while its body is read (the upstream closes inside it, resets the
// connection, or sends more than the proxy can hold) ends 502 and leaves a failed row.
TEST_F(ServerFaultsTest, AWholeAnswerWhoseBodyFailsLeavesAFailedRow) {
  const std::string request =
      R"({"model":"claude-sonnet-4","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  enum class End { Close, Reset };
  const struct {
    const char* name;
    std::string answer;
    End end;
  } cases[] = {
      {"closed inside the body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
       R"({"id":"msg_01","type":)",
       End::Close},
      {"reset inside the body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
       R"({"id":"msg_01","type":)",
       End::Reset},
      {"larger than the budget holds",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 200000, std::string(200000, ' ')),
       End::Close},
  };
  BodyBudget budget(100000);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
      co_await write_all(s, c.answer);
      boost::system::error_code ec;
      if (c.end == End::Reset) {
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
      } else {
        s.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
    use_upstream(upstream.url(""));
    const auto port = start_once({}, &budget);
    Reply r = http_call(port, "POST", "/v1/messages", request);
    EXPECT_GE(r.status, 500u) << r.body;
    auto rows = rows_when(seen + 1);
    ASSERT_EQ(rows.size(), seen + 1);
    seen = rows.size();
    EXPECT_EQ(rows.back().first, r.status);
    EXPECT_TRUE(rows.back().second.has_value());
  }
}

// As many slow header senders as the cap takes under a limit of 1,024 descriptors: the cap
// closes the one reading its head longest for a newcomer, and each head has a whole-head wait
// of its own, so a real request is answered at once all along.
TEST_F(ServerFaultsTest, SlowHeaderSendersFillingTheCapKeepNoRealRequestOut) {
  const std::size_t cap = platform::connection_cap(platform::Listener::Proxy, 1024);
  ASSERT_EQ(cap, 288u);
  ServerLimits limits;
  limits.max_connections = cap;
  limits.first_request_wait = 60s;
  limits.whole_head_wait = 1500ms;  // 10 s in use; short here to see it end heads in the test
  const auto port = start(limits);
  SlowHeaderSenders senders(port, cap, 250ms);
  ASSERT_TRUE(eventually([&] { return senders.rounds() >= 2; }));
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    const auto sent = Clock::now();
    Reply health = http_call(port, "GET", "/health");
    ASSERT_EQ(health.status, 200u) << health.body;
    EXPECT_LT(Clock::now() - sent, 1s);
    std::this_thread::sleep_for(50ms);  // a tool's pace, not a wait for the server
  }
  // Every head was ended by its wait at least once (as well as those closed for newcomers).
  EXPECT_GE(senders.closed(), static_cast<int>(cap));
}

TEST_F(ServerFaultsTest, TheToolsProxyCredentialsStopAtTheProxy) {
  MockUpstream upstream(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await write_all(s, json_answer(kAnswer));
  });
  use_upstream(upstream.url(""));
  const auto port = start();
  Reply r = http_call(port, "POST", "/v1/messages", request_of(200),
                      {{"Proxy-Authorization", "Basic dXNlcjpzZWNyZXQ="},
                       {"Proxy-Connection", "keep-alive"},
                       {"X-Kept", "1"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  std::string head = upstream.last_head();
  for (char& c : head) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(head.find("proxy-authorization"), std::string::npos) << head;
  EXPECT_EQ(head.find("dxnlcjpzzwnyzxq="), std::string::npos) << head;
  EXPECT_EQ(head.find("proxy-connection"), std::string::npos) << head;
  EXPECT_NE(head.find("x-kept: 1"), std::string::npos) << head;
}

}  // namespace
}  // namespace tallowby::proxy::testing
