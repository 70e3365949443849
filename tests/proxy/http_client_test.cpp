#include "proxy/http_client.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "compression.hpp"
#include "eventually.hpp"
#include "proxy/upstream_body.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy {
namespace {

using namespace std::chrono_literals;
using testing::MockRequest;
using testing::MockUpstream;
using testing::tcp;

// Sends `req` and reads the whole body; an error comes back as "error: " and its text.
awaitable<std::string> send_and_read(HttpClient& client, HttpClientRequest req) {
  auto r = co_await client.send(std::move(req));
  if (!r) {
    co_return "error: " + r.error().text;
  }
  auto body = co_await collect_upstream_body(std::move(r->body), 1 << 20, nullptr);
  co_return body ? body->bytes : "error: " + body.error().display();
}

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

// The value of header `name` (lower case) in a request head as the mock saw it.
std::optional<std::string> head_header(const std::string& head, std::string_view name) {
  std::string lower = head;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const auto start = at + 3 + name.size();
  std::string value = head.substr(start, head.find("\r\n", start) - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// A handle keeps the options it shares with every transfer and is set up again for each one:
// requests of every kind in turn, on the shared engine and on a lane's, each reach the upstream
// with their own method, body, headers and URL and nothing of the one before (also where they
// send the headers of the one before, with one value changed, or with a body this time).
TEST_F(HttpClientTest, HandlesTakenAgainCarryNothingOver) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const std::string answer = testing::json_answer(req.body.empty() ? "{}" : req.body);
    co_await testing::write_all(s, answer);
  });
  MockUpstream other(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(s, testing::json_answer(R"({"other":1})"));
  });
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    HeaderList headers;
    std::string content_length;  // "" for none
    bool to_other = false;
  };
  const std::vector<Case> cases = {
      {"POST", "/a", R"({"a":1})", {{"content-type", "application/json"}, {"x-first", "1"}}, "7"},
      {"POST", "/a", R"({"a":1})", {{"content-type", "application/json"}, {"x-first", "1"}}, "7"},
      {"POST", "/a", R"({"a":1})", {{"content-type", "application/json"}, {"x-first", "2"}}, "7"},
      {"PUT", "/b?q=1", "put-body", {}, "8"},
      {"HEAD", "/a", std::nullopt, {}, ""},
      {"DELETE", "/c", std::nullopt, {{"x-del", ""}}, "0"},
      {"GET", "/b?q=1", std::nullopt, {}, ""},
      {"GET", "/o", std::nullopt, {}, "", true},
      {"POST", "/a", std::nullopt, {}, "0"},
      {"PATCH", "/d", "p", {{"x-last", "z"}}, "1"},
      {"GET", "/a", std::nullopt, {}, ""},
      {"GET", "/a", std::nullopt, {{"x-last", "z"}}, ""},
      {"POST", "/a", "q", {{"x-last", "z"}}, "1"},
  };
  for (const auto& ex : {rt_.io_executor(), rt_.lane_executor()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      MockUpstream& target = c.to_other ? other : up;
      HttpClientRequest req{.method = c.method, .url = target.url(c.path), .headers = c.headers};
      if (c.body) {
        req.body = std::make_shared<const std::string>(*c.body);
      }
      auto answer = testing::asio::co_spawn(ex, send_and_read(client_, std::move(req)),
                                            testing::asio::use_future);
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
      const std::string got = answer.get();
      if (c.to_other) {
        EXPECT_EQ(got, R"({"other":1})");
      } else if (c.method == "HEAD") {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_EQ(got, c.body.value_or("").empty() ? "{}" : *c.body);
      }
      const std::string head = target.last_head();
      EXPECT_TRUE(head.starts_with(c.method + " " + c.path + " HTTP/1.1\r\n")) << head;
      EXPECT_EQ(head_header(head, "content-length").value_or(""), c.content_length) << head;
      if (!c.to_other) {
        EXPECT_EQ(target.last_body(), c.body.value_or(""));
      }
      for (const char* name : {"x-first", "x-del", "x-last", "content-type"}) {
        const bool own =
            std::ranges::any_of(c.headers, [&](const Header& h) { return h.name == name; });
        EXPECT_EQ(head_header(head, name).has_value(), own) << name << "\n" << head;
      }
      for (const Header& h : c.headers) {
        EXPECT_EQ(head_header(head, h.name), h.value) << h.name << "\n" << head;
      }
    }
  }
}

// A short time-out of one request is not kept by the handle for the next one.
TEST_F(HttpClientTest, TimeOutOfOneRequestStaysWithIt) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::sleep_for(600ms);
    co_await testing::write_all(s, testing::json_answer("{}"));
  });
  auto quick = send({.url = up.url(), .timeout = 200ms});
  ASSERT_FALSE(quick.has_value());
  EXPECT_EQ(quick.error().failure, SendFailure::Timeout);
  for (int i = 0; i < 2; ++i) {
    auto r = send({.url = up.url()});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_all(*r), "{}");
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// An upstream that drops each connection once it answered: curl finds the kept connection dead,
// closes it and opens the next, which mostly gets the same descriptor number. Every request is
// served, on the shared engine and on a lane's, and the client leaves no socket open.
TEST_F(HttpClientTest, ConnectionsDroppedByTheUpstreamAreClosedOnceAndReplaced) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(s, testing::json_answer("{}"));
    s.close();
  });
  const auto lane = rt_.lane_executor();
  { testing::asio::steady_timer reactor_made(lane); }  // the lane's own descriptors, made once
  const std::size_t before = open_descriptors();
  constexpr int kRounds = 12;
  {
    HttpClient client(rt_);
    for (const auto& ex : {rt_.io_executor(), lane}) {
      for (int i = 0; i < kRounds; ++i) {
        auto answer = testing::asio::co_spawn(ex, send_and_read(client, {.url = up.url()}),
                                              testing::asio::use_future);
        ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(answer.get(), "{}");
        std::this_thread::sleep_for(5ms);  // the upstream's close arrives before the next send
      }
    }
  }
  EXPECT_EQ(up.requests(), 2 * kRounds);
  EXPECT_EQ(up.connections(), 2 * kRounds);
  // The engines go away on their own threads; the upstream's ends close on the mock's.
  (void)tallowby::testing::eventually([&] { return open_descriptors() == before; });
  EXPECT_EQ(open_descriptors(), before);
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
  const auto lane = rt_.lane_executor();
  auto start = [&](const std::string& path, int n) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < n; ++i) {
      answers.push_back(
          testing::asio::co_spawn(lane, send_and_read(client_, {.url = up.url(path)}),
                                  testing::asio::use_future));
    }
    return answers;
  };
  auto slow = start("/slow", kSlow);
  // The slow ones hold their connections.
  ASSERT_TRUE(tallowby::testing::eventually([&] { return up.requests() >= kSlow; }));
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

// An answer that came whole with its head is handed over in memory; one whose body is still on
// its way, an empty one and one cut short stay streams. Each gives the bytes the upstream sent
// (or the error of the cut).
TEST_F(HttpClientTest, AnAnswerThatCameWholeIsHandedOverInMemory) {
  testing::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate(
      rt_.io_executor(), 1);
  MockUpstream up(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const auto asks = [&](std::string_view path) {
      return req.head.starts_with("GET " + std::string(path) + " ");
    };
    if (asks("/whole")) {
      co_await testing::write_all(s, testing::json_answer(R"({"a":1})"));
    } else if (asks("/late")) {
      co_await testing::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      co_await gate.async_receive(testing::asio::as_tuple(testing::asio::use_awaitable));
      co_await testing::write_all(s, "hello");
    } else if (asks("/empty")) {
      co_await testing::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    } else {
      co_await testing::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
      s.close();
    }
  });
  struct Case {
    std::string_view path;
    bool in_memory;
    std::string_view bytes;  // "" and `cut`: an error
    bool cut;
  };
  const Case cases[] = {
      {"/whole", true, R"({"a":1})", false},
      {"/late", false, "hello", false},
      {"/empty", false, "", false},
      {"/cut", false, "", true},
  };
  // On a lane the transfer's steps and the caller's run on one thread: an answer that arrived
  // in one piece is through by the time the caller looks at its head.
  const auto lane = rt_.lane_executor();
  for (const Case& c : cases) {
    auto sent = testing::asio::co_spawn(lane, client_.send({.url = up.url(c.path)}),
                                        testing::asio::use_future);
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << c.path;
    auto r = sent.get();
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
    EXPECT_EQ(r->body.stream == nullptr, c.in_memory) << c.path;
    if (c.path == "/late") {
      gate.try_send(boost::system::error_code{});
    }
    auto body = run(collect_upstream_body(std::move(r->body), 1 << 20, nullptr));
    EXPECT_EQ(!body.has_value(), c.cut) << c.path;
    if (body) {
      EXPECT_EQ(body->bytes, c.bytes) << c.path;
    }
  }
}

// A reader that does not read stalls the upstream's writes instead of growing a buffer; once
// it reads, every byte arrives in order (each event carries its number).
TEST_F(HttpClientTest, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kEvents = 4000;
  const auto event = [](std::size_t i) {
    return fmt::format("data: {:08}{}\n\n", i, std::string(8 * 1024 - 16, 'x'));
  };
  std::string expected;
  for (std::size_t i = 0; i < kEvents; ++i) {
    expected += event(i);
  }
  std::atomic<std::size_t> written{0};
  MockUpstream up(rt_, [&](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(
        s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (std::size_t i = 0; i < kEvents; ++i) {
      const std::string e = event(i);
      co_await testing::write_all(s, e);
      written += e.size();
    }
    s.close();
  });
  auto r = send({.url = up.url()});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  std::this_thread::sleep_for(500ms);
  // 32 MB are on offer; only the window and the socket buffers may have left the upstream.
  EXPECT_LT(written.load(), 12u * 1024 * 1024);
  const std::string got = read_all(*r);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// The transfer holds the request body only while curl may still read it: once the answer's head
// has come after the whole body left, nothing but the caller's own reference keeps it; an answer
// whose head comes while the body is still being sent gets the rest of it intact.
TEST_F(HttpClientTest, TheBodyIsHeldUntilItHasLeftAndNoLonger) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    co_await testing::write_all(s, testing::json_answer(std::to_string(req.body.size())));
  });
  {
    std::weak_ptr<const std::string> sent;
    auto r = [&] {
      HttpClientRequest req{.method = "POST", .url = up.url()};
      req.body = std::make_shared<const std::string>(300 * 1024, 'b');
      sent = req.body;
      return send(std::move(req));
    }();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(sent.expired());
    EXPECT_EQ(read_all(*r), std::to_string(300 * 1024));
  }

  // Answers with its head as soon as the request's head is in, then echoes the body it reads.
  tcp::acceptor early(rt_.io_executor(),
                      tcp::endpoint(testing::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = early.local_endpoint().port();
  auto echo = [](tcp::acceptor on) -> awaitable<void> {
    tcp::socket s = co_await on.async_accept(testing::asio::use_awaitable);
    testing::asio::streambuf buf;
    const std::size_t n =
        co_await testing::asio::async_read_until(s, buf, "\r\n\r\n", testing::asio::use_awaitable);
    std::string head(testing::asio::buffers_begin(buf.data()),
                     testing::asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t length = std::stoul(head.substr(head.find("content-length:") + 15));
    co_await testing::write_all(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    while (buf.size() < length) {
      co_await testing::asio::async_read(s, buf, testing::asio::transfer_at_least(1),
                                         testing::asio::use_awaitable);
    }
    std::string body(testing::asio::buffers_begin(buf.data()),
                     testing::asio::buffers_begin(buf.data()) + length);
    co_await testing::write_all(s, body);
    s.close();
  };
  testing::asio::co_spawn(rt_.io_executor(), echo(std::move(early)), testing::asio::detached);
  std::string big(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i * 7 % 26);
  }
  auto r = [&] {
    HttpClientRequest req{.method = "POST",
                          .url = "http://127.0.0.1:" + std::to_string(port) + "/"};
    req.body = std::make_shared<const std::string>(big);
    return send(std::move(req));
  }();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(read_all(*r) == big);
}

// Answers of announced length below, at and past the window, sent in parts of every size
// around the read size, come whole and in order, alone and as the first body a kept handle reads
// after a larger one.
TEST_F(HttpClientTest, AnnouncedBodiesComeWholeWhateverTheirSizeAgainstTheWindow) {
  constexpr std::size_t kWindow = 64 * 1024;
  HttpClientOptions options;
  options.stream_window = kWindow;
  HttpClient client(rt_, options);
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const std::size_t size = std::stoul(req.body.substr(0, req.body.find(' ')));
    const std::size_t part = std::stoul(req.body.substr(req.body.find(' ') + 1));
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    co_await testing::write_all(s,
                                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size));
    for (std::size_t at = 0; at < size; at += part) {
      co_await testing::write_all(s, std::string_view(body).substr(at, part));
    }
  });
  for (const std::size_t size : std::initializer_list<std::size_t>{
           1, 40 * 1024 + 3, kWindow - 1, kWindow, kWindow + 1, 3 * kWindow + 5}) {
    for (const std::size_t part : std::initializer_list<std::size_t>{1000, 32 * 1024 + 1, size}) {
      HttpClientRequest req{.method = "POST", .url = up.url()};
      req.body = std::make_shared<const std::string>(fmt::format("{} {}", size, part));
      const std::string got = run(send_and_read(client, std::move(req)));
      ASSERT_EQ(got.size(), size) << size << " in parts of " << part;
      for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(got[i], static_cast<char>('a' + (i * 7 + i / 4096) % 26))
            << "byte " << i << " of " << size << " in parts of " << part;
      }
    }
  }
}

// A kept connection that the upstream closes after reading a request, without a byte of answer:
// curl sends the request again on a new connection, and a body larger than its upload buffer
// goes out whole and in order the second time too.
TEST_F(HttpClientTest, ABodySentAgainAfterAKeptConnectionDiedArrivesWhole) {
  std::atomic<int> seen{0};
  MockUpstream up(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    if (++seen == 2) {
      s.close();  // the second request, on the kept connection, gets no answer
      co_return;
    }
    co_await testing::write_all(
        s, testing::json_answer(std::to_string(req.body.size()) + ":" +
                                std::to_string(std::hash<std::string>{}(req.body))));
  });
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i * 13 % 26);
  }
  const std::string expected =
      std::to_string(big.size()) + ":" + std::to_string(std::hash<std::string>{}(big));
  for (int i = 0; i < 2; ++i) {
    HttpClientRequest req{.method = "POST", .url = up.url()};
    req.body = std::make_shared<const std::string>(big);
    auto r = send(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_all(*r), expected) << i;
  }
  EXPECT_EQ(up.requests(), 3);
  EXPECT_EQ(up.connections(), 2);
}

// Transfers on one lane, several at a time and round after round, with bodies larger than
// curl's upload buffer and answers larger than its read buffer: the buffers a lane keeps from
// one transfer for the next are never in two transfers at once, and every byte arrives.
TEST_F(HttpClientTest, TransfersOnOneLaneInTurnAndTogetherKeepTheirOwnBytes) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
    const std::string body = req.body + req.body + req.body;
    co_await testing::write_all(
        s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
  });
  const auto lane = rt_.lane_executor();
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> bodies;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 3; ++i) {
      std::string body((66 + 13 * i) * 1024 + round, '\0');
      for (std::size_t k = 0; k < body.size(); ++k) {
        body[k] = static_cast<char>('a' + (k * (i + 3) + round) % 26);
      }
      HttpClientRequest req{.method = "POST", .url = up.url()};
      req.body = std::make_shared<const std::string>(body);
      bodies.push_back(std::move(body));
      answers.push_back(testing::asio::co_spawn(lane, send_and_read(client_, std::move(req)),
                                                testing::asio::use_future));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(answers[i].wait_for(20s), std::future_status::ready) << round << "/" << i;
      EXPECT_EQ(answers[i].get(), bodies[i] + bodies[i] + bodies[i]) << round << "/" << i;
    }
  }
}

// The bytes that reach the upstream, head and body, written out in full: requests of each kind
// in turn, on the shared engine and on a lane's, some sending the headers of the one before
// (the kept header lines and handles are taken again) and some naming the headers curl would
// otherwise add itself.
TEST_F(HttpClientTest, RequestsReachTheUpstreamByteForByte) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(s, testing::json_answer("{}"));
  });
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    HeaderList headers;
    std::string head;  // after the request line and Host
  };
  const HeaderList chat = {{"authorization", "Bearer sk-1"},
                           {"content-type", "application/json"},
                           {"anthropic-version", "2023-06-01"}};
  const std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", R"({"a":1})", chat,
       "authorization: Bearer sk-1\r\ncontent-type: application/json\r\n"
       "anthropic-version: 2023-06-01\r\nContent-Length: 7\r\n\r\n"},
      {"POST", "/v1/chat/completions", R"({"b":22})", chat,
       "authorization: Bearer sk-1\r\ncontent-type: application/json\r\n"
       "anthropic-version: 2023-06-01\r\nContent-Length: 8\r\n\r\n"},
      {"POST",
       "/v1/messages?beta=true",
       "x",
       {{"x-api-key", "k"}, {"x-empty", ""}},
       "x-api-key: k\r\nx-empty:\r\nContent-Length: 1\r\n\r\n"},
      {"POST",
       "/v1/messages",
       "{}",
       {{"Accept", "text/event-stream"}, {"Expect", ""}, {"Content-Type", "text/plain"}},
       "Accept: text/event-stream\r\nExpect:\r\nContent-Type: text/plain\r\n"
       "Content-Length: 2\r\n\r\n"},
      {"GET", "/v1/models", std::nullopt, {{"x-api-key", "k"}}, "x-api-key: k\r\n\r\n"},
      {"HEAD", "/v1/models", std::nullopt, {}, "\r\n"},
      {"PUT", "/p", "put", {}, "Content-Length: 3\r\n\r\n"},
      {"DELETE", "/d", std::nullopt, {}, "Content-Length: 0\r\n\r\n"},
      {"POST", "/v1/chat/completions", R"({"a":1})", chat,
       "authorization: Bearer sk-1\r\ncontent-type: application/json\r\n"
       "anthropic-version: 2023-06-01\r\nContent-Length: 7\r\n\r\n"},
      // A head and a body that each outgrow the room curl's buffers are first given.
      {"POST",
       "/large",
       std::string(6000, 'b'),
       {{"x-long", std::string(5000, 'v')}},
       "x-long: " + std::string(5000, 'v') + "\r\nContent-Length: 6000\r\n\r\n"},
      {"POST",
       "/mid",
       std::string(3000, 'm'),
       {{"x-mid", std::string(1500, 'w')}},
       "x-mid: " + std::string(1500, 'w') + "\r\nContent-Length: 3000\r\n\r\n"},
  };
  const std::string host = up.url("").substr(std::string_view("http://").size());
  for (const auto& ex : {rt_.io_executor(), rt_.lane_executor()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      HttpClientRequest req{.method = c.method, .url = up.url(c.path), .headers = c.headers};
      if (c.body) {
        req.body = std::make_shared<const std::string>(*c.body);
      }
      auto answer = testing::asio::co_spawn(ex, send_and_read(client_, std::move(req)),
                                            testing::asio::use_future);
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(answer.get(), c.method == "HEAD" ? "" : "{}");
      EXPECT_EQ(up.last_head(),
                c.method + " " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.head);
      EXPECT_EQ(up.last_body(), c.body.value_or(""));
    }
  }
  EXPECT_EQ(up.connections(), 2);  // one kept by each engine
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

// A URL curl's parser refuses fails with curl's own words, and the handle it used serves the
// next request as usual.
TEST_F(HttpClientTest, UrlTheParserRefusesFailsAndTheNextRequestIsServed) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await testing::write_all(s, testing::json_answer("{}"));
  });
  auto first = send({.url = up.url()});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(read_all(*first), "{}");
  auto bad = send({.url = "http://[::1/x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().failure, SendFailure::Other);
  EXPECT_EQ(bad.error().text, "URL using bad/illegal format or missing URL");
  auto next = send({.url = up.url("/after")});
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(read_all(*next), "{}");
  EXPECT_TRUE(up.last_head().starts_with("GET /after HTTP/1.1")) << up.last_head();
}

// Every byte value at every place of URLs of every length up to a few blocks: refused exactly
// where a byte at or below the space, or DEL, appears.
TEST(UrlForbiddenBytes, EveryByteAtEveryPlace) {
  const std::string base = "http://127.0.0.1:8080/v1/chat/completions?x=1";
  for (std::size_t len = 0; len <= base.size(); ++len) {
    const std::string url = base.substr(0, len);
    ASSERT_FALSE(url_has_forbidden_bytes(url)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string bad = url;
        bad[at] = static_cast<char>(b);
        const bool forbidden = b <= 0x20 || b == 0x7F;
        ASSERT_EQ(url_has_forbidden_bytes(bad), forbidden) << len << " " << at << " " << b;
      }
    }
  }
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
