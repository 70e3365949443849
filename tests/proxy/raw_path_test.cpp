#include "proxy/forwarder/raw_path.hpp"

#include "proxy/forwarder/send.hpp"
#include "proxy/http_client.hpp"
#include "proxy/upstream_pool.hpp"
#include "proxy_fixture.hpp"

namespace tallowby::proxy::forwarder {
namespace {

using namespace std::chrono_literals;
using proxy::testing::MockRequest;
using proxy::testing::MockUpstream;
using proxy::testing::tcp;

TEST(SendPathChoice, ProxyKindsAndTheFlag) {
  struct Case {
    std::optional<std::string_view> proxy;
    SendPath with_flag;
  };
  const Case cases[] = {
      {std::nullopt, SendPath::Raw},          {"http://p:8080", SendPath::Raw},
      {"https://p:443", SendPath::Raw},       {"socks5://p:1080", SendPath::Pooled},
      {"socks5h://p:1080", SendPath::Pooled}, {"socks", SendPath::Raw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_send_path(true, c.proxy), c.with_flag) << c.proxy.value_or("none");
    EXPECT_EQ(choose_send_path(false, c.proxy), SendPath::Pooled) << c.proxy.value_or("none");
  }
}

TEST(SendTimesTest, Table) {
  const auto now = std::chrono::steady_clock::time_point(1000s);
  struct Case {
    const char* name;
    bool streaming;
    std::chrono::seconds nst, fbt;
    std::optional<std::chrono::seconds> auto_in;
    std::chrono::milliseconds base;
    std::optional<std::chrono::seconds> deadline_in;
    std::chrono::milliseconds effective;
  };
  const Case cases[] = {
      {"plain, nothing set", false, 0s, 0s, std::nullopt, 600s, std::nullopt, 600s},
      {"plain with a time-out", false, 30s, 5s, std::nullopt, 30s, std::nullopt, 30s},
      {"plain with an auto deadline", false, 30s, 0s, 20s, 30s, 20s, 20s},
      {"stream, first byte", true, 0s, 15s, std::nullopt, 600s, 15s, 15s},
      {"stream, no first byte: base", true, 40s, 0s, std::nullopt, 40s, 40s, 40s},
      {"stream, earlier auto deadline", true, 0s, 15s, 5s, 600s, 5s, 5s},
      {"stream, later auto deadline", true, 0s, 15s, 50s, 600s, 15s, 15s},
      {"passed auto deadline", false, 0s, 0s, -3s, 600s, -3s, 0s},
  };
  for (const auto& c : cases) {
    auto auto_deadline = c.auto_in ? std::optional(now + *c.auto_in) : std::nullopt;
    auto t = send_times(now, c.streaming, c.nst, c.fbt, auto_deadline);
    EXPECT_EQ(t.base_timeout, c.base) << c.name;
    EXPECT_EQ(t.head_deadline, c.deadline_in ? std::optional(now + *c.deadline_in) : std::nullopt)
        << c.name;
    EXPECT_EQ(t.effective_timeout, c.effective) << c.name;
  }
}

class RawPathTest : public proxy::testing::RuntimeTest {
 protected:
  ~RawPathTest() override { rt_.stop(); }
  UpstreamPool pool_;
  raw_client::RawClientContext ctx_{rt_, pool_, raw_client::TlsRoots::shared(), nullptr, {}};
};

TEST_F(RawPathTest, LateHeadEndsAtTheHeadDeadline) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await proxy::testing::sleep_for(3s);
  });
  RawSend send;
  send.method = "POST";
  send.url = send.log_url = up.url();
  send.tool_header_cases = std::make_shared<const raw_client::OriginalHeaderCases>(
      raw_client::OriginalHeaderCases{{"x-a", "X-A"}});
  send.headers = {{"x-a", "1"}};
  send.times.effective_timeout = 10s;
  send.times.head_deadline = std::chrono::steady_clock::now() + 300ms;
  auto r = run(send_raw_path(ctx_, std::move(send)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProxyErrorKind::Timeout);
  EXPECT_EQ(r.error().message, "Upstream response header deadline elapsed");
}

TEST_F(RawPathTest, RelativeUrlIsRefusedWithTheLogUrl) {
  RawSend send;
  send.method = "GET";
  send.url = "/v1/messages?key=secret";
  send.log_url = "/v1/messages";
  auto r = run(send_raw_path(ctx_, std::move(send)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Invalid upstream URL (/v1/messages): "))
      << r.error().message;
}

class SendStepTest : public RawPathTest {
 protected:
  SendStepTest() {
    auto db = database::Database::open_in_memory();
    EXPECT_TRUE(db);
    fwd_.state = std::make_shared<ProxyShared>(*db);
    fwd_.state->client = std::make_shared<HttpClient>(rt_);
    fwd_.state->raw = std::shared_ptr<raw_client::RawClientContext>(
        std::shared_ptr<void>(), &ctx_);  // not owned: the fixture's
  }
  UpstreamSend request(std::string url, bool preserve) {
    UpstreamSend send;
    send.method = "POST";
    send.url = send.log_url = std::move(url);
    send.headers = {{"x-a", "1"}, {"content-type", "application/json"}};
    send.body = "{}";
    send.tool_header_cases = std::make_shared<const raw_client::OriginalHeaderCases>(
        raw_client::OriginalHeaderCases{{"x-a", "X-A"}});
    send.preserve_exact_header_case = preserve;
    return send;
  }
  RequestForwarder fwd_;
};

TEST_F(SendStepTest, TheFlagChoosesTheRoadAndAPassedCopilotDeadlineSendsNothing) {
  MockUpstream up(rt_, [](tcp::socket& s, const MockRequest&) -> awaitable<void> {
    co_await proxy::testing::write_all(s, proxy::testing::json_answer("{}"));
  });
  auto raw = run(send_upstream_request(fwd_, request(up.url(), true)));
  ASSERT_TRUE(raw.has_value()) << raw.error().display();
  EXPECT_NE(up.last_head().find("\r\nX-A: 1\r\n"), std::string::npos) << up.last_head();

  auto pooled = run(send_upstream_request(fwd_, request(up.url(), false)));
  ASSERT_TRUE(pooled.has_value()) << pooled.error().display();
  EXPECT_NE(up.last_head().find("\r\nx-a: 1\r\n"), std::string::npos) << up.last_head();
  EXPECT_EQ(up.requests(), 2);

  UpstreamSend late = request(up.url(), true);
  late.auto_model_deadline = std::chrono::steady_clock::now() - 1s;
  auto timed_out = run(send_upstream_request(fwd_, std::move(late)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ProxyErrorKind::Timeout);
  EXPECT_EQ(timed_out.error().message, "Copilot Auto request deadline elapsed");
  EXPECT_EQ(up.requests(), 2);
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
