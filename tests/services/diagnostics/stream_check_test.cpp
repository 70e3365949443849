/*
 * Checks the provider reachability test from its pure parts up to real connections. A provider's
 * settings are first resolved to a base URL, a probe of that URL gives an outcome, and the outcome
 * with its elapsed time becomes a status; a failure that looks like a timeout earns a retry. The
 * early tests call the resolving, classifying and retry functions directly with tables of cases.
 * The later ones run check_provider against loopback servers, with the client, clock and date
 * supplied through CheckEnv so that results can be compared exactly.
 */
#include "services/stream_check/stream_check.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "loopback_ports.hpp"
#include "proxy/http_client.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/tls_service.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::stream_check {
namespace {

using models::AppType;

// The parse result is dereferenced without a check, so settings must be valid JSON. It need not be
// an object: one case below passes an array on purpose.
models::Provider card(std::string_view settings, std::optional<std::string> category = {}) {
  models::Provider p;
  p.id = "p1";
  p.settings_config = *json::parse(settings);
  p.category = std::move(category);
  return p;
}

// The limit is inclusive: with a limit of 6000, 6000 ms is operational and 6001 ms is degraded,
// yet degraded still counts as a success. The exact JSON also fixes how gaps are written: a
// missing httpStatus appears as null, while errorKind is left out altogether unless the outcome
// has a kind.
TEST(CheckResult, SixThousandMillisecondsIsStillOperational) {
  const ProbeOutcome answered{.answered = 404};
  EXPECT_EQ(build_check_result(answered, 6000, 6000, 7).status, CheckStatus::Operational);
  const auto slow = build_check_result(answered, 6001, 6000, 7);
  EXPECT_EQ(slow.status, CheckStatus::Degraded);
  EXPECT_EQ(json::dump_compact(slow.to_json()),
            R"({"status":"degraded","success":true,"message":"Reachable","responseTimeMs":6001,)"
            R"("httpStatus":404,"testedAt":7,"retryCount":0})");
  const auto failed = build_check_result(
      {.message = "Request timeout", .kind = UpstreamErrorKind::Timeout}, 8000, 6000, 7);
  EXPECT_EQ(json::dump_compact(failed.to_json()),
            R"({"status":"failed","success":false,"message":"Request timeout",)"
            R"("responseTimeMs":8000,"httpStatus":null,"testedAt":7,"retryCount":0,)"
            R"("errorKind":"timeout"})");
}

// Either sign is enough. The kind Timeout decides alone, even with the message "x", and otherwise
// the message is searched without regard to case, so "TIMED OUT" under the kind Refused still
// qualifies. An outcome with neither sign is final.
TEST(CheckResult, RetryOnlyForWhatLooksLikeATimeOut) {
  const std::vector<std::pair<ProbeOutcome, bool>> cases = {
      {{.message = "x", .kind = UpstreamErrorKind::Timeout}, true},
      {{.message = "Connection failed: Operation TIMED OUT", .kind = UpstreamErrorKind::Refused},
       true},
      {{.message = "request Aborted", .kind = UpstreamErrorKind::Other}, true},
      {{.message = "Connection failed: refused", .kind = UpstreamErrorKind::Refused}, false},
      {{.message = "base_url 为空"}, false},
  };
  for (const auto& [outcome, expected] : cases) {
    EXPECT_EQ(is_timeout_like(build_check_result(outcome, 1, 6000, 0)), expected)
        << outcome.message;
  }
}

TEST(CheckBaseUrl, PerToolRules) {
  core::ServiceEndpoints ep;
  ep.gemini_api = "https://gemini.test";
  ep.anthropic_api = "https://anthropic.test";
  ep.openai_api_base = "https://openai.test/v1";
  struct Case {
    AppType app;
    std::string settings;
    std::string expected;  // the URL, or "!" followed by the error's display text
  };
  // Rows worth noting: trailing slashes are all removed, so "x//" becomes "x" and ZCode's "/"
  // becomes an empty string that still counts as success here. Agy and two OpenCode rows have no
  // address and fall back to the values in ep. An unrecognised npm is not rescued by package. Pi
  // skips the list entry 1, which is not an object. Copilot tells a provider without an address
  // from no provider at all, and each has its own error.
  const std::vector<Case> cases = {
      {AppType::Claude, R"({"env":{"ANTHROPIC_BASE_URL":"https://c.example/x//"}})",
       "https://c.example/x"},
      {AppType::Claude, R"({"env":{"ANTHROPIC_BASE_URL":"   "}})",
       "!Failed to extract base_url: "},
      {AppType::Gemini, R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g.example/"}})",
       "https://g.example"},
      {AppType::Agy, R"({})", ep.gemini_api},
      {AppType::OpenCode, R"({"npm":"@ai-sdk/anthropic"})", ep.anthropic_api},
      {AppType::OpenCode, R"({"package":"@opencode/ai/providers/openai/chat"})", ep.openai_api_base},
      {AppType::OpenCode, R"({"options":{"baseURL":" https://o.example "}})", "https://o.example"},
      {AppType::OpenCode, R"({"npm":"unknown","package":"@ai-sdk/openai"})",
       "!OpenCode provider is missing a base URL"},
      {AppType::OpenClaw, R"({"baseUrl":"  "})", "!OpenClaw provider is missing `baseUrl`"},
      {AppType::Hermes, R"({"base_url":" https://h.example "})", "https://h.example"},
      {AppType::Pi, R"({"models":[1,{"baseUrl":"https://pi.example"}]})", "https://pi.example"},
      {AppType::Pi, R"([])", "!Pi provider configuration must be an object"},
      {AppType::Copilot, R"({"provider":{"baseUrl":" https://b.example "}})", "https://b.example"},
      {AppType::Copilot, R"({"provider":{}})",
       "!The bring-your-own-model endpoint (provider.baseUrl) is empty"},
      {AppType::Copilot, R"({})", std::string("!") + std::string(kOfficialRefusal)},
      {AppType::ZCode, R"({"options":{"baseURL":"/"}})", ""},
      {AppType::Qoder, R"({"baseUrl":"https://q.example//"})", "https://q.example"},
      {AppType::Qoder, R"({})", "!Qoder provider is missing baseUrl"},
      {AppType::Kimi, R"({})", "!kimi does not support proxy adapters"},
  };
  for (const auto& c : cases) {
    auto got = resolve_check_base_url(c.app, card(c.settings), ep);
    if (c.expected.starts_with("!")) {
      // A failed ASSERT leaves the whole test, so the rows after the first such failure are not
      // tried.
      ASSERT_FALSE(got) << c.settings;
      EXPECT_NE(got.error().display().find(c.expected.substr(1)), std::string::npos)
          << got.error().display();
    } else {
      ASSERT_TRUE(got) << c.settings << ": " << got.error().display();
      EXPECT_EQ(*got, c.expected) << c.settings;
    }
  }
  // The official category gives the refusal as the entire text, hence the exact comparison here
  // instead of the substring search used for the table.
  auto official = resolve_check_base_url(AppType::Claude, card("{}", "official"), ep);
  EXPECT_EQ(official.error().display(), kOfficialRefusal);
}

class StreamCheckOverLoopback : public tallowby::proxy::testing::RuntimeTest {
 protected:
  // Copies client_ when called, so a test that needs its own client must assign it before calling
  // env(). The fixed 42 makes tested_at predictable; clock and config keep their defaults unless
  // the test sets them.
  CheckEnv env() {
    CheckEnv e;
    auto client = client_;
    e.client_for = [client](std::string_view) {
      return std::expected<std::shared_ptr<tallowby::proxy::HttpClient>, std::string>(client);
    };
    e.epoch_seconds = [] { return std::int64_t{42}; };
    return e;
  }
  // The URL is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
  Result<StreamCheckResult> check(CheckEnv e, std::string url) {
    return run(check_provider(std::move(e), AppType::Claude,
                              card(R"({"env":{"ANTHROPIC_BASE_URL":")" + url + R"("}})"),
                              std::nullopt));
  }
  std::shared_ptr<tallowby::proxy::HttpClient> client_ =
      std::make_shared<tallowby::proxy::HttpClient>(rt_);
};

TEST_F(StreamCheckOverLoopback, AnErrorStatusIsReachableAndCarriesNoCredential) {
  testing::VendorMock mock(rt_);
  auto got = check(env(), mock.origin() + "/missing");
  ASSERT_TRUE(got);
  // The status code is recorded but not judged: a 404 proves that something answered, which is
  // what reachable means here.
  EXPECT_EQ(got->status, CheckStatus::Operational);
  EXPECT_EQ(got->http_status, 404);
  EXPECT_EQ(got->tested_at, 42);
  const auto seen = mock.seen();
  // One request in total, so there is neither a warm-up nor a retry after an answer.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
  EXPECT_EQ(seen[0].header("authorization"), "");
  EXPECT_EQ(seen[0].header("x-api-key"), "");
}

TEST_F(StreamCheckOverLoopback, TheElapsedTimeComesFromTheInjectedClock) {
  testing::VendorMock mock(rt_);
  for (const auto& [ms, status] : std::vector<std::pair<int, CheckStatus>>{
           {6000, CheckStatus::Operational}, {6001, CheckStatus::Degraded}}) {
    auto e = env();
    auto ticks = std::make_shared<int>(0);
    // Reading number n returns n x ms, so a start and an end read one after the other give 0 and
    // ms. With 6000, an extra reading between them would make the elapsed time 12000 and fail the
    // test. The counter sits behind a shared pointer so that copies of the callable advance the
    // same count.
    e.clock = [ticks, ms = ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds((*ticks)++ * ms));
    };
    auto got = check(std::move(e), mock.origin());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->response_time_ms, static_cast<std::uint64_t>(ms));
    EXPECT_EQ(got->status, status);
  }
}

TEST_F(StreamCheckOverLoopback, ARefusedConnectionIsNotRetried) {
  const auto url = "http://127.0.0.1:" + std::to_string(tallowby::testing::free_loopback_port());
  auto got = check(env(), url);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, CheckStatus::Failed);
  EXPECT_EQ(got->error_kind, UpstreamErrorKind::Refused);
  EXPECT_TRUE(got->message.starts_with("Connection failed: ")) << got->message;
  // The kind is Refused and the text does not read like a timeout, so the first failure is the
  // final result.
  EXPECT_EQ(got->retry_count, 0u);
}

TEST_F(StreamCheckOverLoopback, ATimedOutFirstAttemptIsRetriedOnce) {
  auto count = std::make_shared<std::atomic<int>>(0);
  tallowby::proxy::testing::MockUpstream mock(
      rt_,
      [count](tallowby::proxy::testing::tcp::socket& s,
              const tallowby::proxy::testing::MockRequest&) -> awaitable<void> {
        // The count goes up before the wait, so the second request sees 1 and is answered at once
        // even while the first is still sleeping. The 3000 ms wait must stay well above the
        // 1-second timeout set below, or the first attempt would succeed and no retry would
        // happen.
        if (count->fetch_add(1) == 0) {
          co_await tallowby::proxy::testing::sleep_for(std::chrono::milliseconds(3000));
        }
        co_await tallowby::proxy::testing::write_all(s, testing::http_answer(200, "OK", "{}"));
      });
  auto e = env();
  e.config.timeout_secs = 1;
  auto got = check(std::move(e), mock.url("/"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->retry_count, 1u);
}

// The base "/" resolves to an empty string without an error, so it is check_provider that has to
// stop here. It does so with an ordinary result carrying a message, not with an error, and without
// a kind there is nothing to retry or to write as errorKind.
TEST_F(StreamCheckOverLoopback, ABlankBaseUrlSendsNothing) {
  auto got = run(check_provider(env(), AppType::ZCode, card(R"({"options":{"baseURL":"/"}})"),
                                std::nullopt));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "base_url 为空");
  EXPECT_FALSE(got->error_kind);
  EXPECT_EQ(got->retry_count, 0u);
  EXPECT_FALSE(got->to_json().contains("errorKind"));
}

// An HTTPS base verified against the test's authority is reachable, its status recorded, and
// still no credential is sent; an unverifiable certificate is a failure, not "operational".
TEST_F(StreamCheckOverLoopback, HttpsBasesAreCheckedOverVerifiedTls) {
  const auto pki = tallowby::testing::make_pki();
  const auto roots = tallowby::proxy::raw_client::TlsRoots::only(pki.ca_pem);
  tallowby::testing::TlsService service(rt_, pki);
  service.route("/api", tallowby::testing::http_answer(401, "Unauthorized", "{}"));
  client_ = std::make_shared<tallowby::proxy::HttpClient>(
      rt_, tallowby::proxy::HttpClientOptions{.tls_roots = roots.get()});
  auto got = check(env(), service.origin() + "/api");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->status, CheckStatus::Operational);
  EXPECT_EQ(got->http_status, 401);
  EXPECT_EQ(service.last_head().find("x-api-key"), std::string::npos);
  // Leaving off the first letter matches the header name with either a capital or a small a.
  EXPECT_EQ(service.last_head().find("uthorization"), std::string::npos);

  client_ = std::make_shared<tallowby::proxy::HttpClient>(rt_);  // the usual roots only
  auto unverified = check(env(), service.origin() + "/api");
  // A rejected certificate is reported inside the result; the call itself still succeeds.
  ASSERT_TRUE(unverified);
  EXPECT_NE(unverified->status, CheckStatus::Operational);
  EXPECT_FALSE(unverified->http_status);
}

}  // namespace
}  // namespace tallowby::services::stream_check
