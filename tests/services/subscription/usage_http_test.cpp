#include "services/usage_http/usage_http.hpp"

#include <gtest/gtest.h>

#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::usage_http {
namespace {

using testing::http_answer;
using Kind = UsageHttpError::Kind;

class FetchUsageJsonTest : public tallowby::testing::VendorTest {
 protected:
  std::expected<json::Value, UsageHttpError> fetch(std::string path,
                                                   proxy::HeaderList headers = {}) {
    proxy::HttpClientRequest request{.method = "GET",
                                     .url = mock_.origin() + path,
                                     .headers = std::move(headers),
                                     .body = nullptr,
                                     .timeout = kRequestTimeout,
                                     .head_deadline = std::nullopt};
    return run(fetch_usage_json(*client_, std::move(request)));
  }
};

TEST_F(FetchUsageJsonTest, AnswersMapOntoTheThreeKinds) {
  mock_.route("/ok", http_answer(200, "OK", R"([1,"a",null])"));
  mock_.route("/401", http_answer(401, "Unauthorized", "nope"));
  mock_.route("/403", http_answer(403, "Forbidden", "nope"));
  mock_.route("/500",
              http_answer(500, "Internal Server Error", "oops", "Content-Type: text/plain\r\n"));
  mock_.route("/599", http_answer(599, "Whatever", "x"));
  mock_.route("/empty", http_answer(200, "OK", ""));
  EXPECT_EQ(*fetch("/ok"), json::parse(R"([1,"a",null])").value());
  EXPECT_EQ(fetch("/401").error(), (UsageHttpError{Kind::Unauthorized, 401, ""}));
  EXPECT_EQ(fetch("/403").error(), (UsageHttpError{Kind::Unauthorized, 403, ""}));
  EXPECT_EQ(fetch("/500").error(),
            (UsageHttpError{Kind::Api, 0, "API error (HTTP 500 Internal Server Error): oops"}));
  EXPECT_EQ(fetch("/599").error().message, "API error (HTTP 599 <unknown status code>): x");
  auto empty = fetch("/empty");
  EXPECT_EQ(empty.error().kind, Kind::Api);
  EXPECT_TRUE(empty.error().message.starts_with("Failed to parse response: "))
      << empty.error().message;
}

TEST_F(FetchUsageJsonTest, ARedirectIsNotFollowed) {
  mock_.route("/moved", http_answer(302, "Found", "gone", "Location: /ok\r\n"));
  mock_.route("/ok", http_answer(200, "OK", "{}"));
  auto r = fetch("/moved");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (UsageHttpError{Kind::Api, 0, "API error (HTTP 302 Found): gone"}));
  ASSERT_EQ(mock_.seen().size(), 1u);
}

TEST_F(FetchUsageJsonTest, AHeaderValueWithALineBreakSendsNothingAndNamesOnlyTheHeader) {
  auto r = fetch("/ok", {{"Authorization", "Bearer sk-secret\r\nX-Evil: 1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_TRUE(r.error().message.starts_with("Network error: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("Authorization"), std::string::npos);
  EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos);
  EXPECT_TRUE(mock_.seen().empty());
}

TEST_F(FetchUsageJsonTest, AClosedPortIsANetworkError) {
  proxy::HttpClientRequest request{.method = "GET", .url = "http://127.0.0.1:1/x"};
  auto r = run(fetch_usage_json(*client_, std::move(request)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_TRUE(r.error().message.starts_with("Network error: ")) << r.error().message;
}

TEST_F(FetchUsageJsonTest, ABodyAboveTheLimitIsRefusedNamingTheLimit) {
  const std::string big(kMaxBodyBytes + 1, ' ');
  mock_.route("/big", http_answer(200, "OK", big));
  mock_.route("/fits", http_answer(200, "OK", std::string(kMaxBodyBytes - 2, ' ') + "{}"));
  auto r = fetch("/big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(r.error().message,
            "Failed to read response: response body exceeds the limit of 16777216 bytes");
  EXPECT_TRUE(fetch("/fits"));
}

TEST_F(FetchUsageJsonTest, CommandCodeTreatsOnly401AsUnauthorized) {
  mock_.route("/alpha/whoami?a=b+c&d=1", http_answer(403, "Forbidden", "denied"));
  auto r = run(get_command_code_json(*client_, mock_.origin() + "///", "/alpha/whoami",
                                     {{"a", "b c"}, {"d", "1"}}, "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (UsageHttpError{Kind::Api, 0, "API error (HTTP 403 Forbidden): denied"}));
  ASSERT_EQ(mock_.seen().size(), 1u);
  EXPECT_EQ(mock_.seen()[0].path, "/alpha/whoami?a=b+c&d=1");
  auto bad = run(get_command_code_json(*client_, "no-scheme", "/x", {}, "k"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Network);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid Command Code endpoint: "));
}

TEST(UsageValueConversions, Numbers) {
  struct Case {
    const char* json;
    std::optional<double> expected;
  } cases[] = {
      {"42.5", 42.5},
      {"\"42.5\"", 42.5},
      {"\" 42.5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"\"1e3\"", 1000.0},
      {"\"abc\"", std::nullopt},
      {"7", 7.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number_as_f64(json::parse(c.json).value()), c.expected) << c.json;
  }
}

TEST(UsageValueConversions, ResetTimes) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  } cases[] = {
      {"1700000000", "2023-11-14T22:13:20+00:00"},
      {"1700000000123", "2023-11-14T22:13:20.123+00:00"},
      {"999999999999", "+33658-09-27T01:46:39+00:00"},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1.5e9", std::nullopt},
      {"\"soon\"", "soon"},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reset_time_from_json(json::parse(c.json).value()), c.expected) << c.json;
  }
  EXPECT_EQ(millis_to_rfc3339(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(seconds_to_rfc3339(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(millis_to_rfc3339(INT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace tallowby::services::usage_http
