/*
 * Checks the endpoint latency probe: how its timeout is bounded, how a result is serialised, and
 * what various kinds of address yield. The fixture passes a list of addresses to test_endpoints
 * with a factory that notes the address it is asked about and then returns the current client.
 * Comparing those notes with the requests the local servers counted shows how far a probe got: not
 * to the client, to a failed connection, or to an answer. Replacing client_ between calls changes
 * which certificates are accepted.
 */
#include "services/speedtest/speedtest.hpp"

#include <gtest/gtest.h>

#include "loopback_ports.hpp"
#include "proxy/http_client.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/tls_service.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::speedtest {
namespace {

TEST(SpeedTestTimeout, ClampedToTwoAndThirtySeconds) {
  const std::vector<std::pair<std::optional<std::uint64_t>, long>> cases = {
      {std::nullopt, 8}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {30, 30}, {31, 30}, {100, 30}};
  for (const auto& [given, expected] : cases) {
    // The 999 is only a label for the missing value in a failure message; the clamp itself gets
    // nullopt and must return 8.
    EXPECT_EQ(clamp_timeout(given).count(), expected) << given.value_or(999);
  }
}

TEST(EndpointLatencyJson, EveryKeyIsWrittenInOrder) {
  EXPECT_EQ(json::dump_compact(EndpointLatency{"u", 231, 200, std::nullopt}.to_json()),
            R"({"url":"u","latency":231,"status":200,"error":null})");
}

class SpeedTestOverLoopback : public tallowby::proxy::testing::RuntimeTest {
 protected:
  // Reads client_ at call time, so a test must assign its own client first. The factory keeps a
  // shared copy of it, and asked_ keeps growing if a test calls this more than once.
  std::vector<EndpointLatency> test(std::vector<std::string> urls,
                                    std::optional<std::uint64_t> timeout = std::nullopt) {
    auto client = client_;
    auto client_for = [client, this](std::string_view url) {
      asked_.push_back(std::string(url));
      return client;
    };
    return run(test_endpoints(client_for, std::move(urls), timeout));
  }
  testing::VendorMock mock_{rt_};
  std::shared_ptr<tallowby::proxy::HttpClient> client_ =
      std::make_shared<tallowby::proxy::HttpClient>(rt_);
  std::vector<std::string> asked_;
};

TEST_F(SpeedTestOverLoopback, EmptyListAsksNothing) {
  EXPECT_TRUE(test({}).empty());
  EXPECT_TRUE(asked_.empty());
}

TEST_F(SpeedTestOverLoopback, InputsThatCannotBeProbedGetTheirTextsInOrder) {
  mock_.route("/", testing::http_answer(401, "Unauthorized", "no"));
  const auto closed = "http://127.0.0.1:" + std::to_string(tallowby::testing::free_loopback_port());
  auto got = test({"   ", "  " + mock_.origin() + "  ", "not a url", "file:///etc/passwd",
                   "ftp://127.0.0.1/x", closed, mock_.origin()});
  ASSERT_EQ(got.size(), 7u);
  // A blank input is returned with its spaces intact, whereas a usable address comes back trimmed,
  // as the next result shows.
  EXPECT_EQ(got[0].url, "   ");
  EXPECT_EQ(got[0].error, "URL 不能为空");
  EXPECT_EQ(got[1].url, mock_.origin());
  EXPECT_EQ(got[1].status, 401);
  EXPECT_TRUE(got[1].latency);
  EXPECT_FALSE(got[1].error);
  EXPECT_TRUE(got[2].error->starts_with("URL 无效: ")) << *got[2].error;
  EXPECT_EQ(got[3].error, "不支持的 URL 协议: file");
  EXPECT_FALSE(got[3].latency);
  EXPECT_EQ(got[4].error, "不支持的 URL 协议: ftp");
  EXPECT_EQ(got[5].error, "连接失败");
  EXPECT_FALSE(got[5].status);
  EXPECT_EQ(got[6].status, 401);
  // Only the three http probes reached the client, each with a warm-up and a timed request.
  EXPECT_EQ(asked_.size(), 3u);
  // The closed port was asked for but received nothing, so the two probes of the mock make 2 x 2 =
  // 4 requests.
  EXPECT_EQ(mock_.seen().size(), 4u);
}

TEST_F(SpeedTestOverLoopback, SilenceIsATimeOut) {
  mock_.route("/slow", testing::MockAnswer{testing::http_answer(200, "OK", ""),
                                           std::chrono::milliseconds(20'000)});
  // clamp_timeout turns 0 into 2 seconds, well short of the mock's 20-second delay.
  auto got = test({mock_.origin() + "/slow"}, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "请求超时");
  EXPECT_FALSE(got[0].latency);
}

// HTTPS endpoints: one whose certificate the client trusts is timed whatever its status; one
// it cannot verify fails to connect (the client counts the handshake as part of connecting).
TEST_F(SpeedTestOverLoopback, HttpsEndpointsAreTimedOnlyWhenVerified) {
  const auto pki = tallowby::testing::make_pki();
  // The client options take roots.get(), a plain pointer, so roots has to stay in scope for as
  // long as that client is used.
  const auto roots = tallowby::proxy::raw_client::TlsRoots::only(pki.ca_pem);
  tallowby::testing::TlsService service(rt_, pki);
  service.route("/v1", tallowby::testing::http_answer(403, "Forbidden", "no"));
  client_ = std::make_shared<tallowby::proxy::HttpClient>(
      rt_, tallowby::proxy::HttpClientOptions{.tls_roots = roots.get()});
  auto got = test({service.origin() + "/v1"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 403);
  EXPECT_TRUE(got[0].latency);
  EXPECT_FALSE(got[0].error);
  EXPECT_EQ(service.requests(), 2);  // the warm-up and the timed request

  client_ = std::make_shared<tallowby::proxy::HttpClient>(rt_);  // the usual roots only
  auto unverified = test({service.origin() + "/v1"});
  EXPECT_FALSE(unverified[0].latency);
  EXPECT_FALSE(unverified[0].status);
  EXPECT_EQ(unverified[0].error, "连接失败");
  // Still 2: the rejected handshake ended before an HTTP request could be counted.
  EXPECT_EQ(service.requests(), 2);
}

}  // namespace
}  // namespace tallowby::services::speedtest
