/*
 * Runs a real Bridge on a loopback port and talks HTTP to it, checking what it answers, refuses
 * and streams. The fixture starts an Application, a Bridge and a thread for the event loop;
 * accepted calls arrive in handle(), which picks a behaviour by command name. Some tests start a
 * second Bridge on the same Application to set their own options. A client gets in with the bearer
 * token or with a session cookie, traded for a one-time code from open_url. Raw request text is
 * used where the exact bytes matter, and calls_ shows whether a request reached a command.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "platform/descriptor_limit.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = http::response<http::string_body>;

using ::tallowby::testing::TempDir;

// A blocking loopback client whose reads give up after a few seconds, so a
// missing answer fails the test instead of hanging it.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  // The socket refers to `io`, so the caller must keep the context alive for longer than the
  // socket; callers declare it first.
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  timeval tv{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return sock;
}

// Sends `text` as it is on a fresh connection and reads one reply; a reply with
// status 0 when none came.
Reply raw_reply(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  auto sock = connect_to(io, port);
  asio::write(sock, asio::buffer(text));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default size limit, so a large reply is not mistaken for a failed read.
  parser.body_limit(boost::none);
  beast::error_code ec;
  http::read(sock, buf, parser, ec);
  // Any read error, a closed connection included, becomes status 0. No test expects that value, so
  // the comparison in the caller fails with the case's name.
  if (ec) {
    Reply none;
    none.result(0u);
    return none;
  }
  return parser.release();
}

// The descriptors the process holds open now.
rlim_t open_descriptors() {
  rlim_t open = 0;
  // Walking the folder opens a descriptor of its own, which is listed too, so the count is one
  // above what stays open after the return.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++open;
  }
  return open;
}

// Lowers the soft descriptor limit for the life of the object so that about
// `spare` more descriptors can be opened (new ones take the lowest free numbers).
class LoweredDescriptorLimit {
 public:
  // Passes 0 as the limit, which tells the private constructor to work from the number of open
  // descriptors instead.
  explicit LoweredDescriptorLimit(rlim_t spare) : LoweredDescriptorLimit(spare, 0) {}
  // The limit `limit` itself (at most the hard limit).
  static LoweredDescriptorLimit at(rlim_t limit) { return LoweredDescriptorLimit(0, limit); }
  // A copy would restore the limit a second time. at() can still return by value, because the
  // object is built directly in the caller's variable.
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  // Only the soft limit was changed, so the process may raise it back to the saved value without
  // privileges.
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  LoweredDescriptorLimit(rlim_t spare, rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // With 60 descriptors open and a spare of 450, the soft limit becomes 510. The hard limit caps
    // it, since setrlimit refuses a soft limit above the hard one.
    lowered.rlim_cur = std::min(saved_.rlim_max, limit != 0 ? limit : open_descriptors() + spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  rlimit saved_{};
  bool ok_ = false;
};

// Gives the text as a JSON string with its quotes and escapes, the form in which the bridge sends
// its error messages.
std::string json_text(std::string_view s) {
  return json::dump_compact(json::Value(std::string(s)));
}

// Reads one event stream: comments are noted, events returned one by one.
class EventClient {
 public:
  // Sends the request and blocks until the blank line that ends the reply head. If that read
  // fails, head_ stays empty, so callers must check the status line before trusting the stream.
  EventClient(std::uint16_t port, const Headers& headers) : sock_(connect_to(io_, port)) {
    std::string req = "GET /ipc/events HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
    }
    req += "\r\n";
    asio::write(sock_, asio::buffer(req));
    beast::error_code ec;
    // read_until may take in bytes past the blank line. The head is cut off below and the rest
    // stays in buf_, because the first events can arrive in the same read.
    std::size_t n = asio::read_until(sock_, asio::dynamic_buffer(buf_), "\r\n\r\n", ec);
    if (!ec) {
      head_ = buf_.substr(0, n);
      buf_.erase(0, n);
    }
  }
  const std::string& head() const { return head_; }
  // Sees only comments in blocks that next() has already consumed, so read past the expected
  // comment first.
  bool saw_comment(std::string_view text) const {
    return std::find(comments_.begin(), comments_.end(), text) != comments_.end();
  }

  // The next event as {name, data}; {"", ""} when the stream ended or stalled.
  std::pair<std::string, std::string> next() {
    for (;;) {
      // A blank line ends a block. Until one is in the buffer, more bytes are appended and the
      // search is repeated, so an event split over several reads comes out whole.
      auto end = buf_.find("\n\n");
      if (end == std::string::npos) {
        beast::error_code ec;
        std::array<char, 4096> chunk;
        std::size_t n = sock_.read_some(asio::buffer(chunk), ec);
        if (ec) {
          return {};
        }
        buf_.append(chunk.data(), n);
        continue;
      }
      std::string block = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      std::pair<std::string, std::string> ev;
      std::size_t pos = 0;
      // Splits the block into lines and drops the prefix of each known kind: 2, 7 or 6 characters.
      // Lines of other kinds are skipped, and a second data line would replace the first.
      while (pos <= block.size()) {
        auto nl = block.find('\n', pos);
        std::string line =
            block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with(": ")) {
          comments_.push_back(line.substr(2));
        } else if (line.starts_with("event: ")) {
          ev.first = line.substr(7);
        } else if (line.starts_with("data: ")) {
          ev.second = line.substr(6);
        }
        // The block was cut before its final newline, so its last line has none and ends the loop
        // here.
        if (nl == std::string::npos) {
          break;
        }
        pos = nl + 1;
      }
      // A block without an event name, such as a lone keep-alive, is not returned. For ":
      // keep-alive\n\nevent: later\ndata: null\n\n" the first pass only notes the comment and the
      // second returns {"later", "null"}.
      if (!ev.first.empty()) {
        return ev;
      }
    }
  }

 private:
  // Must stay declared before sock_, which is built from it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket sock_;
  std::string buf_;
  std::string head_;
  std::vector<std::string> comments_;
};

// Gives each test a running bridge with a main and a tray panel window. The bridge's callbacks and
// the event loop use these members from other threads, so the order of construction and teardown
// matters.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : rt_(2, 2), app_(std::make_shared<Application>(rt_)) {
    runtime::Runtime::set_global(&rt_);
    app_->create_window(kMainWindow);
    app_->create_window(kTrayPanelWindow);
    // Runs outside the test thread, so the list is changed under mu_ and cv_ wakes
    // wait_for_page_loads().
    app_->set_page_load_handler([this](Application&, std::string_view label, std::string_view url) {
      std::lock_guard lk(mu_);
      page_loads_.push_back(fmt::format("{} {}", label, url));
      cv_.notify_all();
    });
    BridgeOptions opts;
    opts.app_dir = dir_.path();
    // Short enough that the 250 ms pause in the event stream test spans at least one keep-alive.
    opts.keep_alive_interval = 100ms;
    bridge_ = Bridge::start(
                  *app_, [this](Invocation&& inv) { return handle(std::move(inv)); }, opts)
                  .value();
    host_ = fmt::format("127.0.0.1:{}", bridge_->port());
    // The loop needs a thread of its own because the test body blocks on its sockets while calls
    // are being handled.
    loop_ = std::thread([this] { app_->run_event_loop(); });
  }
  ~BridgeTest() override {
    // The bridge goes first, while the loop still runs, so that no new call can enter handle().
    // The loop is then told to end and joined; destroying a joinable std::thread would terminate
    // the process.
    bridge_.reset();
    app_->end_event_loop(0);
    loop_.join();
  }

  // Takes the responder by value, so the coroutine owns it after handle() has returned; a
  // reference would dangle by the time the blocking work is done. The answer is 42.
  static asio::awaitable<void> answer_later(Responder responder) {
    auto r = co_await runtime::blocking([] { return 21 * 2; });
    responder.resolve(*r);
  }

  // Returning true means the command was known, even if it was rejected or left unanswered. False
  // makes the bridge answer 404 with "Command ... not found".
  bool handle(Invocation&& inv) {
    // Counted before the name is looked at, so unknown commands count as well, and an unchanged
    // count means the request was stopped earlier. It is atomic because the test thread reads it.
    ++calls_;
    const std::string& c = inv.command;
    if (c == "echo") {
      inv.responder.resolve(inv.payload);
    } else if (c == "fail") {
      inv.responder.reject("供应商不存在");
    } else if (c == "bytes") {
      inv.responder.resolve({{"bytes", inv.bytes_payload}, {"data", inv.bytes}});
    } else if (c == "label") {
      // Compares the Application pointers, so the answer shows that the call carries this very
      // object and not just an equal one.
      inv.responder.resolve({{"label", inv.window_label}, {"app", inv.app == app_}});
    } else if (c == "on_main") {
      inv.responder.resolve(rt_.on_main_thread());
    } else if (c == "drop") {
      // handled, but the responder goes away unanswered
    } else if (c == "throw") {
      // The exception leaves handle() on purpose; the bridge has to turn it into a 400 that names
      // the command and the reason.
      throw std::runtime_error("boom");
    } else if (c == "task") {
      // `inv.responder` is copied into the coroutine, so the call can be answered after `inv` is
      // gone.
      rt_.spawn(answer_later(inv.responder));
    } else if (c == "stream") {
      // A text such as "__CHANNEL__:7" yields the id 7. If onChunk is missing, the empty default
      // is parsed and the call is rejected as a bad channel.
      auto id = Channel::parse(inv.payload.value("onChunk", ""));
      if (!id) {
        inv.responder.reject("bad channel");
        return true;
      }
      Channel ch(inv.app, inv.window_label, *id);
      int n = inv.payload.value("count", 0);
      for (int i = 0; i < n; ++i) {
        ch.send({{"chunk", i}});
      }
      // Resolved only after the last send, so a caller holding this answer knows that all `n`
      // messages were handed over.
      inv.responder.resolve(n);
    } else {
      return false;
    }
    return true;
  }

  Reply request(http::verb method, const std::string& target, const std::string& body = "",
                const Headers& extra = {}, bool with_token = true) {
    return request_to(*bridge_, method, target, body, extra, with_token);
  }

  // Static, and given the bridge to call, so that tests can aim it at a second bridge. Each
  // request uses a new connection.
  static Reply request_to(const Bridge& bridge, http::verb method, const std::string& target,
                          const std::string& body = "", const Headers& extra = {},
                          bool with_token = true) {
    asio::io_context io;
    auto sock = connect_to(io, bridge.port());
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", bridge.port()));
    if (with_token) {
      req.set(http::field::authorization, "Bearer " + bridge.token());
    }
    for (const auto& [k, v] : extra) {
      // An empty value removes the header instead of sending it blank, which is how {"Host", ""}
      // produces a request with no Host. Other values replace the defaults set above, so this loop
      // has to come after them.
      if (v.empty()) {
        req.erase(k);
      } else {
        req.set(k, v);
      }
    }
    req.body() = body;
    // Works out Content-Length from the body, so the body must be set first.
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    Reply res;
    beast::error_code ec;
    http::read(sock, buf, res, ec);
    EXPECT_FALSE(ec) << target << ": " << ec.message();
    return res;
  }

  // Sends the bearer token and no Content-Type unless one is given; calls made with a cookie would
  // be refused without one.
  Reply invoke(const std::string& command, const std::string& body = "",
               const Headers& extra = {}) {
    return request(http::verb::post, "/ipc/invoke/" + command, body, extra);
  }

  // Exchanges a fresh bootstrap code for the window's session cookie.
  std::string session_cookie(std::string_view label) { return session_cookie(*bridge_, label); }

  // Trades `url` (from open_url) for a session cookie; empty when refused.
  static std::string exchange_code(const Bridge& bridge, const std::string& url) {
    // Cutting off the origin leaves a target such as "/?code=...". The request carries no token,
    // so only the code can open the session.
    Reply res =
        request_to(bridge, http::verb::get, url.substr(bridge.origin().size()), "", {}, false);
    // A code that is accepted is answered with a redirect, so any other status counts as a
    // refusal.
    if (res.result_int() != 303u) {
      return {};
    }
    std::string set_cookie(res[http::field::set_cookie]);
    // Keeps only "name=value"; attributes such as HttpOnly are not part of what a client sends
    // back.
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  static std::string session_cookie(Bridge& bridge, std::string_view label) {
    std::string cookie = exchange_code(bridge, bridge.open_url(label));
    EXPECT_FALSE(cookie.empty());
    return cookie;
  }

  bool wait_for_page_loads(std::size_t n) {
    std::unique_lock lk(mu_);
    // The condition is tested under the lock, so a load reported before the wait began is not
    // missed. The result is false when the limit runs out.
    return cv_.wait_for(lk, tallowby::testing::kWaitLimit, [&] { return page_loads_.size() >= n; });
  }

  // Members are destroyed in reverse order, so the folder and the runtime outlast the application
  // and the bridge that use them. app_ is also built from rt_, which must therefore come first.
  TempDir dir_;
  runtime::Runtime rt_;
  std::shared_ptr<Application> app_;
  std::unique_ptr<Bridge> bridge_;
  std::string host_;
  std::thread loop_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> page_loads_;  // guarded by mu_
};

TEST_F(BridgeTest, InvokeAnswersWithStatusAndJsonBody) {
  struct Case {
    std::string command;
    std::string body;
    Headers headers;
    unsigned status;
    std::string answer;
  };
  // An empty body reaches the command as "{}". The path is decoded but not trimmed, so "echo%20"
  // looks up "echo " and the message has two spaces. Names are case-sensitive. "abc" is not JSON
  // and gets through only because octet-stream bodies are handed over as bytes. "drop" shows that
  // a responder destroyed unanswered still produces a reply.
  const Case cases[] = {
      {"echo", R"({"providerId":"p1","n":[1,2.5]})", {}, 200, R"({"providerId":"p1","n":[1,2.5]})"},
      {"echo", "", {}, 200, "{}"},
      {"echo", "[1]", {}, 200, "[1]"},
      {"fail", "{}", {}, 400, json_text("供应商不存在")},
      {"nope", "{}", {}, 404, json_text("Command nope not found")},
      {"echo%20", "{}", {}, 404, json_text("Command echo  not found")},
      {"Echo", "{}", {}, 404, json_text("Command Echo not found")},
      {"", "{}", {}, 404, json_text("Command  not found")},
      {"drop", "{}", {}, 400, json_text("call dropped without an answer")},
      {"throw", "{}", {}, 400, json_text("command throw failed: boom")},
      {"task", "{}", {}, 200, "42"},
      {"on_main", "{}", {}, 200, "true"},
      {"label", "{}", {}, 200, R"({"label":"main","app":true})"},
      {"bytes",
       "abc",
       {{"Content-Type", "application/octet-stream"}},
       200,
       R"({"bytes":true,"data":"abc"})"},
      {"bytes",
       R"({"x":1})",
       {{"Content-Type", "application/json"}},
       200,
       R"({"bytes":false,"data":""})"},
  };
  for (const auto& c : cases) {
    Reply res = invoke(c.command, c.body, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.command;
    EXPECT_EQ(res.body(), c.answer) << c.command;
    EXPECT_EQ(res[http::field::content_type], "application/json") << c.command;
  }

  // Text that is not JSON is refused before any command runs.
  int before = calls_;
  Reply bad = invoke("echo", "{\"a\":");
  EXPECT_EQ(bad.result_int(), 400u);
  auto text = json::parse(bad.body());
  ASSERT_TRUE(text.has_value()) << bad.body();
  // Expects the parser's own message for the same text, so the test does not depend on its
  // wording.
  EXPECT_EQ(*text, json::Value(json::parse("{\"a\":").error().display()));
  EXPECT_EQ(calls_, before);
}

TEST_F(BridgeTest, RefusedRequestsNeverReachACommand) {
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    const char* what;
    Headers headers;
    bool with_token;
    unsigned status;
  };
  // Missing or wrong credentials give 401, while a wrong Host or Origin gives 403 even with the
  // right token. One wrong secret has the full 64 characters, so its length alone cannot give it
  // away, and the Basic case sends the real token under another scheme.
  const Case cases[] = {
      {"no secret", {}, false, 401},
      {"wrong secret", {{"Authorization", "Bearer " + std::string(64, '0')}}, false, 401},
      {"short secret", {{"Authorization", "Bearer abc"}}, false, 401},
      {"other scheme", {{"Authorization", "Basic " + bridge_->token()}}, false, 401},
      {"unknown cookie", {{"Cookie", "tallowby_session=deadbeef"}}, false, 401},
      {"foreign host", {{"Host", "evil.example:" + port}}, true, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, true, 403},
      {"no host", {{"Host", ""}}, true, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true, 403},
      {"opaque origin", {{"Origin", "null"}}, true, 403},
      {"https origin", {{"Origin", "https://127.0.0.1:" + port}}, true, 403},
  };
  for (const auto& c : cases) {
    Reply res = request(http::verb::post, "/ipc/invoke/echo", "{}", c.headers, c.with_token);
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    // Refusals use the same form as command errors, a JSON string. A body that does not parse
    // becomes null here and fails the check.
    EXPECT_TRUE(json::parse(res.body()).value_or(json::Value()).is_string()) << c.what;
    // Without this header a browser keeps the reply from scripts of other origins.
    EXPECT_TRUE(res[http::field::access_control_allow_origin].empty()) << c.what;
  }
  EXPECT_EQ(calls_, 0);

  // The bridge's own names for itself are accepted.
  const Headers own[] = {
      {{"Origin", "http://127.0.0.1:" + port}},
      {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
  };
  for (const auto& h : own) {
    EXPECT_EQ(invoke("echo", "{}", h).result_int(), 200u);
  }
  // Pages too need a secret or a session.
  EXPECT_EQ(request(http::verb::get, "/", "", {}, false).result_int(), 401u);
}

TEST_F(BridgeTest, BootstrapCodeBuysOneSessionForItsWindow) {
  // With no label given, the URL is for the main window, as the label call further down confirms.
  std::string url = bridge_->open_url();
  ASSERT_TRUE(url.starts_with(bridge_->origin() + "/?code=")) << url;
  std::string target = url.substr(bridge_->origin().size());

  // Sent without the token, so the code alone has to be enough.
  Reply first = request(http::verb::get, target, "", {}, false);
  EXPECT_EQ(first.result_int(), 303u);
  EXPECT_EQ(first[http::field::location], "/");
  std::string set_cookie(first[http::field::set_cookie]);
  EXPECT_TRUE(set_cookie.starts_with("tallowby_session=")) << set_cookie;
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr;
  }
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  // The code is spent; the session works for pages and calls.
  EXPECT_EQ(request(http::verb::get, target, "", {}, false).result_int(), 401u);
  Reply page = request(http::verb::get, "/", "", {{"Cookie", cookie}}, false);
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_NE(page.body().find("/ipc/events"), std::string::npos);
  // The session cookie comes second after "a=b", so the bridge has to search the whole Cookie
  // header. The content type is needed because the call is authorised by cookie.
  Reply call = request(http::verb::post, "/ipc/invoke/label", "",
                       {{"Cookie", "a=b; " + cookie}, {"Content-Type", "application/json"}}, false);
  EXPECT_EQ(call.body(), R"({"label":"main","app":true})");

  // The panel's page binds its session to the panel, whatever the page says.
  std::string panel = session_cookie(kTrayPanelWindow);
  // The header claims the main window, but the label comes from the session, so a page cannot pass
  // itself off as another window.
  Reply panel_call = request(
      http::verb::post, "/ipc/invoke/label", "",
      {{"Cookie", panel}, {"X-Tallowby-Window", "main"}, {"Content-Type", "application/json"}},
      false);
  EXPECT_EQ(panel_call.body(), R"({"label":"tray-panel","app":true})");
  EXPECT_EQ(
      request(http::verb::get, "/tray-panel.html", "", {{"Cookie", panel}}, false).result_int(),
      200u);

  // A made-up code opens nothing.
  EXPECT_EQ(request(http::verb::get, "/?code=" + std::string(64, 'a'), "", {}, false).result_int(),
            401u);
  // Tools holding the secret can ask for a fresh page URL.
  Reply fresh = request(http::verb::get, "/ipc/open-url?label=tray-panel");
  ASSERT_EQ(fresh.result_int(), 200u);
  std::string fresh_url = json::parse(fresh.body()).value()["url"].get<std::string>();
  EXPECT_TRUE(fresh_url.starts_with(bridge_->origin() + "/tray-panel.html?code=")) << fresh_url;
  // A session may not ask for new codes; otherwise a page could open a session for another window.
  EXPECT_EQ(request(http::verb::get, "/ipc/open-url", "", {{"Cookie", cookie}}, false).result_int(),
            401u);
}

TEST_F(BridgeTest, EventStreamsFollowTheWindowRules) {
  // The stream opened with the bearer token stands for the main window, and the panel stream takes
  // its window from the session.
  EventClient main_view(bridge_->port(),
                        {{"Host", host_}, {"Authorization", "Bearer " + bridge_->token()}});
  EventClient panel_view(bridge_->port(),
                         {{"Host", host_}, {"Cookie", session_cookie(kTrayPanelWindow)}});
  ASSERT_TRUE(main_view.head().starts_with("HTTP/1.1 200")) << main_view.head();
  EXPECT_NE(main_view.head().find("Content-Type: text/event-stream"), std::string::npos);
  ASSERT_TRUE(panel_view.head().starts_with("HTTP/1.1 200")) << panel_view.head();

  // Page loads are reported from another thread, possibly after the stream's head has arrived, so
  // they must be waited for.
  ASSERT_TRUE(wait_for_page_loads(2));
  {
    std::lock_guard lk(mu_);
    // The two streams may be reported in either order; sorting makes the comparison independent of
    // that.
    std::sort(page_loads_.begin(), page_loads_.end());
    EXPECT_EQ(page_loads_,
              (std::vector<std::string>{"main " + bridge_->origin() + "/",
                                        "tray-panel " + bridge_->origin() + "/tray-panel.html"}));
  }
  EXPECT_EQ(bridge_->view_count(), 2u);

  using Ev = std::pair<std::string, std::string>;
  ASSERT_TRUE(app_->emit("provider-switched", json::Value{{"appType", "claude"}}).has_value());
  EXPECT_EQ(main_view.next(), (Ev{"provider-switched", R"({"appType":"claude"})"}));
  EXPECT_EQ(panel_view.next(), (Ev{"provider-switched", R"({"appType":"claude"})"}));

  // This event goes out to all windows, yet only the panel should see it. The next event the main
  // view reads is the visibility change emitted after it, which proves that it was left out.
  ASSERT_TRUE(app_->emit("tray-panel-changed").has_value());
  ASSERT_TRUE(app_->emit_to(kMainWindow, "main-window-visibility-changed").has_value());
  EXPECT_EQ(panel_view.next(), (Ev{"tray-panel-changed", "null"}));
  EXPECT_EQ(main_view.next(), (Ev{"main-window-visibility-changed", "null"}));

  // Idle streams carry keep-alive comments.
  ASSERT_TRUE(app_->emit_to(kMainWindow, "later").has_value());
  // The pause spans two keep-alive intervals of 100 ms. Reading on to "marker" then makes the
  // client consume the comments sent in between, which saw_comment() needs.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(app_->emit_to(kMainWindow, "marker").has_value());
  EXPECT_EQ(main_view.next().first, "later");
  EXPECT_EQ(main_view.next().first, "marker");
  EXPECT_TRUE(main_view.saw_comment("keep-alive"));
}

TEST_F(BridgeTest, ChannelMessagesGoToTheCallingWindowInOrder) {
  std::string panel = session_cookie(kTrayPanelWindow);
  // Both streams are open before the call, so chunks have somewhere to go and a message sent to
  // the wrong window would be noticed.
  EventClient main_view(bridge_->port(),
                        {{"Host", host_}, {"Authorization", "Bearer " + bridge_->token()}});
  EventClient panel_view(bridge_->port(), {{"Host", host_}, {"Cookie", panel}});
  ASSERT_TRUE(panel_view.head().starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(main_view.head().starts_with("HTTP/1.1 200"));

  constexpr int kCount = 50;
  // Doubled braces are fmt escapes; the body sent is {"onChunk":"__CHANNEL__:7","count":50}.
  Reply res = request(http::verb::post, "/ipc/invoke/stream",
                      fmt::format(R"({{"onChunk":"__CHANNEL__:7","count":{}}})", kCount),
                      {{"Cookie", panel}, {"Content-Type", "application/json"}}, false);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), std::to_string(kCount));
  for (int i = 0; i < kCount; ++i) {
    auto [name, data] = panel_view.next();
    ASSERT_EQ(name, "__channel__");
    // The index counts up from 0 within the channel, so a lost, repeated or swapped message fails
    // at the first position where it differs.
    EXPECT_EQ(json::parse(data).value(),
              (json::Value{{"id", 7}, {"index", i}, {"message", {{"chunk", i}}}}));
  }
  // Emitted after all 50 messages were sent. As it is the first event on the main stream, none of
  // them went there.
  ASSERT_TRUE(app_->emit_to(kMainWindow, "marker").has_value());
  EXPECT_EQ(main_view.next().first, "marker");
}

TEST_F(BridgeTest, OversizedBodiesAreRefused) {
  BridgeOptions opts;
  // The body of 1000 bytes is far over this limit, and the 413 shows that the size is judged
  // before the text is parsed or a command is looked up.
  opts.max_body_bytes = 64;
  auto small = Bridge::start(
                   *app_, [](Invocation&&) { return false; }, opts)
                   .value();
  asio::io_context io;
  auto sock = connect_to(io, small->port());
  http::request<http::string_body> req{http::verb::post, "/ipc/invoke/echo", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", small->port()));
  req.set(http::field::authorization, "Bearer " + small->token());
  req.body() = std::string(1000, ' ');
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  Reply res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 413u);
}

// A chunked call whose trailers no head would hold (one 1 MiB line, a line longer than a header
// field may be, ten thousand lines) is answered 431 and a chunk line too long or malformed 400,
// as the proxy answers them, before that connection alone ends; small trailers are read and
// dropped, and the bridge answers the next call either way.
TEST_F(BridgeTest, ChunkTrailersOfAnySizeEndNothingButTheirConnection) {
  const std::string body = R"({"n":1})";
  // The body as one chunk (with `extension` after its size), the last chunk and `trailers`.
  const auto call = [&](const std::string& trailers, const std::string& extension = "") {
    asio::io_context io;
    auto sock = connect_to(io, bridge_->port());
    // The body is 7 bytes, so without an extension the text after the head is "7", the body, the
    // last chunk "0", the trailers and a blank line, each ended by CRLF.
    const std::string request = fmt::format(
        "POST /ipc/invoke/echo HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "{:x}{}\r\n{}\r\n0\r\n{}\r\n",
        host_, bridge_->token(), body.size(), extension, body, trailers);
    boost::system::error_code ec;
    // A write error is not checked, since the bridge may answer and close while a long trailer is
    // still being sent. What counts is the reply, and the read below overwrites `ec`.
    asio::write(sock, asio::buffer(request), ec);
    beast::flat_buffer buf;
    Reply res;
    http::read(sock, buf, res, ec);
    return ec ? 0u : res.result_int();
  };
  // Each line is short, so this case tests the limit on the trailers as a whole and not the limit
  // on one field.
  std::string many;
  for (int i = 0; i < 10'000; ++i) {
    many += fmt::format("X-Trailer-{}: {}\r\n", i, i);
  }
  struct Case {
    const char* name;
    std::string trailers;
    std::string extension;
    unsigned status;
  };
  const Case cases[] = {
      {"a small trailer", "X-Checksum: 1\r\n", "", 200},
      {"one 1 MiB trailer line", "X-Big: " + std::string(1 << 20, 'a') + "\r\n", "", 431},
      {"a trailer line no field may hold", "X-Big: " + std::string(70'000, 'a') + "\r\n", "",
       431},
      {"10,000 trailer lines", many, "", 431},
      {"a chunk extension no line may hold", "", ";x=" + std::string(70'000, 'a'), 400},
      {"a malformed chunk extension", "", ";=", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.trailers, c.extension), c.status) << c.name;
    // Goes out on a new connection, to show that the refusal ended only the one before it.
    EXPECT_EQ(invoke("echo", "[1]").result_int(), 200u) << c.name;
  }
}

TEST_F(BridgeTest, MoreThanOneHostHeaderIsRefused) {
  struct Case {
    const char* what;
    std::string hosts;
    unsigned status;
  };
  const Case cases[] = {
      {"own, then foreign", "Host: " + host_ + "\r\nHost: evil.example\r\n", 400},
      {"foreign, then own", "Host: evil.example\r\nHost: " + host_ + "\r\n", 400},
      {"own twice", "Host: " + host_ + "\r\nHost: " + host_ + "\r\n", 400},
      {"own once", "Host: " + host_ + "\r\n", 200},
  };
  for (const auto& c : cases) {
    // Written out by hand because request_to() sets headers by name, which replaces a Host already
    // there instead of adding a second one.
    std::string text = "POST /ipc/invoke/echo HTTP/1.1\r\n" + c.hosts + "Authorization: Bearer " +
                       bridge_->token() +
                       "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\n{}";
    EXPECT_EQ(raw_reply(bridge_->port(), text).result_int(), c.status) << c.what;
  }
  // Only the case with a single Host reached handle(); the other three were stopped before it.
  EXPECT_EQ(calls_, 1);
}

TEST_F(BridgeTest, CookieCallsMustDeclareAContentTypeNoFormCanSend) {
  const std::string cookie = session_cookie(kMainWindow);
  struct Case {
    const char* type;
    unsigned status;
  };
  // The form types are what a page elsewhere can send with no preflight, while the browser may add
  // the cookie by itself. The empty type removes the header, and an absent type is refused as
  // well. The match ignores case and parameters.
  const Case cases[] = {
      {"", 415},
      {"text/plain", 415},
      {"text/plain;charset=UTF-8", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/json", 200},
      {"Application/JSON; charset=utf-8", 200},
      {"application/octet-stream", 200},
  };
  int allowed = 0;
  for (const auto& c : cases) {
    Reply res = request(http::verb::post, "/ipc/invoke/echo", "{}",
                        {{"Cookie", cookie}, {"Content-Type", c.type}}, false);
    EXPECT_EQ(res.result_int(), c.status) << c.type;
    allowed += c.status == 200 ? 1 : 0;
  }
  // Getting the cookie calls no command, so the count starts at 0 and ends at 3, one for each case
  // with status 200.
  EXPECT_EQ(calls_, allowed);
  // A page cannot send the bearer header across sites without a preflight,
  // so tools holding the secret may send what they like.
  EXPECT_EQ(invoke("echo", "{}", {{"Content-Type", "text/plain"}}).result_int(), 200u);
}

TEST_F(BridgeTest, BootstrapCodesExpireAndCodesAndSessionsAreCapped) {
  // The bridge reads the clock from its own threads, hence the atomic. It is declared before the
  // bridge, whose clock captures it by reference, so it is destroyed later.
  std::atomic<std::int64_t> elapsed_ms{0};
  const auto epoch = std::chrono::steady_clock::now();
  BridgeOptions opts;
  opts.max_codes = 3;
  opts.max_sessions = 2;
  opts.clock = [&] { return epoch + std::chrono::milliseconds(elapsed_ms.load()); };
  auto b = Bridge::start(
               *app_, [](Invocation&&) { return false; }, opts)
               .value();
  auto advance = [&](std::chrono::milliseconds d) { elapsed_ms += d.count(); };

  // A code works for a minute after it was issued, never later.
  std::string in_time = b->open_url();
  std::string too_late = b->open_url();
  // Both codes were issued at 0 s. The first is used at 59 s, within the minute, and the second at
  // 61 s, past it.
  advance(59s);
  EXPECT_FALSE(exchange_code(*b, in_time).empty());
  advance(2s);
  EXPECT_TRUE(exchange_code(*b, too_late).empty());

  // Past the cap, the oldest unused code goes.
  std::vector<std::string> urls;
  // Four codes are issued at 61, 62, 63 and 64 s with room for three, so issuing the last one
  // drops urls[0]. At 65 s all are younger than a minute, so expiry cannot be the cause.
  for (int i = 0; i < 4; ++i) {
    urls.push_back(b->open_url());
    advance(1s);
  }
  EXPECT_TRUE(exchange_code(*b, urls[0]).empty());
  for (int i = 1; i < 4; ++i) {
    EXPECT_FALSE(exchange_code(*b, urls[i]).empty()) << i;
  }

  // Past the cap, the least recently used session goes.
  auto page = [&](const std::string& cookie) {
    return request_to(*b, http::verb::get, "/", "", {{"Cookie", cookie}}, false).result_int();
  };
  // Separates the new sessions in time from those the codes above created, so the older ones are
  // the first to go.
  advance(1s);
  std::string first = session_cookie(*b, kMainWindow);
  advance(1s);
  std::string second = session_cookie(*b, kMainWindow);
  advance(1s);
  // Using the first session at 68 s makes it more recent than the second, made at 67 s. When the
  // third arrives at 69 s and the cap is two, the second is dropped although the first is older.
  EXPECT_EQ(page(first), 200u);
  advance(1s);
  std::string third = session_cookie(*b, kMainWindow);
  EXPECT_EQ(page(first), 200u);
  EXPECT_EQ(page(third), 200u);
  EXPECT_EQ(page(second), 401u);
}

TEST_F(BridgeTest, SlowClientsWithoutTheSecretCannotCrowdOutAuthorisedCalls) {
  BridgeOptions opts;
  opts.max_connections = 32;
  auto b = Bridge::start(
               *app_, [this](Invocation&& inv) { return handle(std::move(inv)); }, opts)
               .value();
  const std::string host = fmt::format("127.0.0.1:{}", b->port());
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), b->port());
  const std::string call = "POST /ipc/invoke/echo HTTP/1.1\r\nHost: " + host +
                           "\r\nAuthorization: Bearer " + b->token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
                           R"({"a":1})";
  // Sends one call and returns the status and body as text, or the error, so that a failure shows
  // its cause in the comparison. The request does not ask to close, so the same socket can be used
  // again.
  auto answer = [&](tcp::socket& sock) -> std::string {
    beast::error_code ec;
    asio::write(sock, asio::buffer(call), ec);
    if (ec) {
      return "write: " + ec.message();
    }
    beast::flat_buffer buf;
    Reply res;
    http::read(sock, buf, res, ec);
    return ec ? "read: " + ec.message() : fmt::format("{} {}", res.result_int(), res.body());
  };
  const std::string ok = R"(200 {"a":1})";

  asio::io_context io;
  // A connection that already showed the secret stays through what follows.
  auto kept = connect_to(io, b->port());
  // This call must succeed before the slow clients arrive, so that the connection already counts
  // as authorised when they compete for room.
  ASSERT_EQ(answer(kept), ok);

  // Room for the slow clients and the bridge's capped share of connections,
  // far from one bridge-side descriptor for each slow client.
  constexpr int kSlow = 300;
  // The client ends live in this process and take 300 descriptors themselves. About 150 remain for
  // the bridge, so it would run out if it kept its end of every slow connection.
  LoweredDescriptorLimit limit(kSlow + 150);
  ASSERT_TRUE(limit.ok());
  // The blank line that ends a head is missing, so the bridge keeps waiting and cannot yet tell
  // whether the client has the secret.
  const std::string partial = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
  std::vector<tcp::socket> slow;
  for (int i = 0; i < kSlow; ++i) {
    tcp::socket sock(io);
    beast::error_code ec;
    sock.connect(ep, ec);
    if (!ec) {
      asio::write(sock, asio::buffer(partial), ec);  // a header that never ends
    }
    ASSERT_FALSE(ec) << "slow client " << i << ": " << ec.message();
    // Keeping the sockets in the vector holds the connections open until the test ends.
    slow.push_back(std::move(sock));
  }

  tcp::socket fresh(io);
  beast::error_code ec;
  fresh.connect(ep, ec);
  ASSERT_FALSE(ec) << ec.message();
  timeval tv{5, 0};
  ::setsockopt(fresh.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // This client connects after 300 others against a cap of 32 and must still be answered. The
  // older authorised connection is then used again, to show that room was not made by dropping it.
  EXPECT_EQ(answer(fresh), ok);
  EXPECT_EQ(answer(kept), ok);
}

TEST_F(BridgeTest, UnderALowDescriptorLimitAFloodCannotLockTheUserOut) {
  // A hard limit of 256 for the whole process, in force when the bridge starts. The slow
  // clients live in this process too, so they take their descriptors from the same limit.
  constexpr rlim_t kLimit = 256;
  // Declared before the bridge and the sockets, so it is destroyed after them and the old limit
  // returns last.
  const auto limit = LoweredDescriptorLimit::at(kLimit);
  ASSERT_TRUE(limit.ok());
  auto b = Bridge::start(
               *app_, [this](Invocation&& inv) { return handle(std::move(inv)); }, BridgeOptions{})
               .value();
  const std::string host = fmt::format("127.0.0.1:{}", b->port());
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), b->port());
  // Counted with the bridge already running, so the descriptors it needs for itself are included.
  const rlim_t open = open_descriptors();
  const rlim_t cap = platform::connection_cap(platform::Listener::Bridge, kLimit);
  // Guards the arithmetic below: it guarantees more than 20 slow clients and keeps the unsigned
  // subtraction from wrapping.
  ASSERT_LT(open + cap + 40, kLimit);
  // More slow clients than the limit leaves room for when the bridge holds one descriptor for
  // each of them, with room to spare when it holds only its share.
  const rlim_t slow_count = kLimit - open - cap - 20;
  ASSERT_GT(open + 2 * slow_count, kLimit);

  asio::io_context io;
  const std::string partial = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
  std::vector<tcp::socket> slow;
  for (rlim_t i = 0; i < slow_count; ++i) {
    tcp::socket sock(io);
    beast::error_code ec;
    sock.connect(ep, ec);
    if (!ec) {
      asio::write(sock, asio::buffer(partial), ec);  // a header that never ends
    }
    ASSERT_FALSE(ec) << "slow client " << i << ": " << ec.message();
    slow.push_back(std::move(sock));
  }

  tcp::socket fresh(io);
  beast::error_code ec;
  fresh.connect(ep, ec);
  ASSERT_FALSE(ec) << ec.message();
  timeval tv{5, 0};
  ::setsockopt(fresh.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string call = "POST /ipc/invoke/echo HTTP/1.1\r\nHost: " + host +
                           "\r\nAuthorization: Bearer " + b->token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
                           R"({"a":1})";
  asio::write(fresh, asio::buffer(call), ec);
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer buf;
  Reply res;
  http::read(fresh, buf, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), R"({"a":1})");
}

TEST_F(BridgeTest, LargeBodiesArriveWhole) {
  // A counting pattern: a lost, doubled or reordered piece changes the text.
  std::string data;
  while (data.size() < (std::size_t{4} << 20)) {
    // Each piece is its own offset as eight hex digits: 00000000, 00000008, 00000010 and so on, up
    // to exactly 4 MiB.
    data += fmt::format("{:08x}", data.size());
  }
  Reply sized = invoke("bytes", data, {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(sized.result_int(), 200u);
  // Compared inside EXPECT_TRUE so that a failure does not print 4 MiB of text.
  EXPECT_TRUE(json::parse(sized.body()).value()["data"] == data);

  // Chunked, in pieces that straddle any read size, on a connection kept alive.
  const std::string body = json_text(data);
  std::string text = "POST /ipc/invoke/echo HTTP/1.1\r\nHost: " + host_ +
                     "\r\nAuthorization: Bearer " + bridge_->token() +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The quotes make the body 4,194,306 bytes, which gives 42 chunks, the last of 94,183 bytes.
  // Sizes are written in hex, as chunked coding requires.
  for (std::size_t at = 0; at < body.size(); at += 100003) {
    std::string_view piece = std::string_view(body).substr(at, 100003);
    text += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  // The zero chunk ends the first body and the second request follows directly in the same text.
  // The bridge must stop reading at exactly that point, or it would lose the start of the next
  // head.
  text += "0\r\n\r\nPOST /ipc/invoke/echo HTTP/1.1\r\nHost: " + host_ +
          "\r\nAuthorization: Bearer " + bridge_->token() +
          "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
  asio::io_context io;
  auto sock = connect_to(io, bridge_->port());
  asio::write(sock, asio::buffer(text));
  beast::flat_buffer buf;
  // The buffer is shared by both reads, because the first may already take in part of the second
  // reply. The parser is new each time, since it handles a single message.
  for (const std::string& expected : {body, std::string("[]")}) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read(sock, buf, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().result_int(), 200u);
    EXPECT_TRUE(parser.get().body() == expected) << parser.get().body().substr(0, 80);
  }
}

TEST_F(BridgeTest, BridgeFileIsPrivateAndStopEndsEverything) {
  auto file = dir_.path() / "bridge.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read the file, because it holds the
  // token that opens the bridge.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto info = json::parse(text).value();
  EXPECT_EQ(info["url"], bridge_->origin());
  EXPECT_EQ(info["token"], bridge_->token());
  EXPECT_EQ(info["pid"], ::getpid());
  EXPECT_EQ(bridge_->token().size(), 64u);

  // Opened before stop(), to show that a stream in progress is ended too and not just new
  // connections.
  EventClient view(bridge_->port(),
                   {{"Host", host_}, {"Authorization", "Bearer " + bridge_->token()}});
  ASSERT_TRUE(view.head().starts_with("HTTP/1.1 200"));
  // Read before stop(), so the check at the end does not ask a stopped bridge for its port.
  std::uint16_t port = bridge_->port();
  bridge_->stop();
  // An empty pair means that the stream ended without another named event.
  EXPECT_EQ(view.next(), (std::pair<std::string, std::string>{}));
  EXPECT_FALSE(std::filesystem::exists(file));
  asio::io_context io;
  tcp::socket sock(io);
  beast::error_code ec;
  // The overload with an error code is used because failure is the expected result: nothing should
  // be listening on the port any more.
  sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace tallowby::shell
