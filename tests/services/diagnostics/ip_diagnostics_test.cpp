#include "services/ip_diagnostics/ip_diagnostics.hpp"

#include <gtest/gtest.h>

#include "proxy/http_client.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::ip_diagnostics {
namespace {

TEST(ParseIpText, OnlyAnAddressWithWhiteSpaceAround) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7\n", "203.0.113.7"},
      {"  2001:DB8:0:0:0:0:0:1 ", "2001:db8::1"},
      {"<html>203.0.113.7</html>", std::nullopt},
      {"203.0.113", std::nullopt},
      {"", std::nullopt},
      {std::string("203.0.113.7\xff"), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto got = parse_ip_text(text);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, expected) << text;
  }
}

TEST(ParseLocationReply, ShapesAndTheAddressAsked) {
  const auto asked = *models::IpAddress::parse("203.0.113.7");
  const std::vector<std::pair<std::string, std::optional<IpProbeError>>> cases = {
      {R"({"success":true,"ip":"203.0.113.7","country":"X","connection":{"asn":1},"extra":1})",
       std::nullopt},
      {R"({"success":true,"ip":"203.0.113.7"})", std::nullopt},
      {R"({"success":false,"message":"limit"})", IpProbeError::Unavailable},
      {R"({"success":true,"ip":"203.0.113.8"})", IpProbeError::InvalidResponse},
      {R"({"success":true,"ip":"::ffff:203.0.113.7"})", IpProbeError::InvalidResponse},
      {R"({"success":true})", IpProbeError::InvalidResponse},
      {R"({"success":"yes","ip":"203.0.113.7"})", IpProbeError::InvalidResponse},
      {R"({"ip":"203.0.113.7"})", IpProbeError::InvalidResponse},
      {R"({"success":true,"ip":"203.0.113.7","country":5})", IpProbeError::InvalidResponse},
      {"<html>", IpProbeError::InvalidResponse},
  };
  for (const auto& [text, expected] : cases) {
    auto got = parse_location_reply(text, asked);
    if (expected) {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error(), *expected) << text;
    } else {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->ip, asked);
    }
  }
  auto bare = parse_location_reply(R"({"success":true,"ip":"203.0.113.7"})", asked);
  EXPECT_FALSE(bare->connection);
  EXPECT_FALSE(bare->timezone);
}

class IpDiagnosisOverLoopback : public proxy::testing::RuntimeTest {
 protected:
  IpDiagnosisOverLoopback() {
    endpoints_.ip_service_v4 = mock_.origin() + "/v4/";
    endpoints_.ip_service_api = mock_.origin() + "/api/";
    endpoints_.ip_geolocation = mock_.origin() + "/geo/";
  }
  json::Value diagnose_now() { return run(diagnose(client_, endpoints_)).to_json(); }
  testing::VendorMock mock_{rt_};
  std::shared_ptr<proxy::HttpClient> client_ = std::make_shared<proxy::HttpClient>(rt_);
  DiagnosticEndpoints endpoints_;
};

TEST_F(IpDiagnosisOverLoopback, TheFirstAddressIsLocated) {
  mock_.route("/v4/", testing::http_answer(200, "OK", "203.0.113.7\n", ""));
  mock_.route("/api/", testing::http_answer(200, "OK", "2001:db8::1", ""));
  mock_.route("/geo/203.0.113.7",
              testing::http_answer(200, "OK", R"({"success":true,"ip":"203.0.113.7","city":"C"})"));
  auto got = diagnose_now();
  EXPECT_EQ(got["samples"][0]["source"], "127.0.0.1");
  EXPECT_EQ(got["samples"][0]["ip"], "203.0.113.7");
  EXPECT_EQ(got["samples"][1]["ip"], "2001:db8::1");
  EXPECT_EQ(got["location"]["city"], "C");
  EXPECT_TRUE(got["locationError"].is_null());
}

TEST_F(IpDiagnosisOverLoopback, TheSecondAddressIsLocatedWhenTheFirstServiceFails) {
  mock_.route("/v4/", testing::http_answer(503, "Service Unavailable", ""));
  mock_.route("/api/", testing::http_answer(200, "OK", "203.0.113.9", ""));
  mock_.route("/geo/203.0.113.9", testing::http_answer(200, "OK", R"({"success":false})"));
  auto got = diagnose_now();
  EXPECT_EQ(got["samples"][0]["error"], "http");
  EXPECT_TRUE(got["samples"][0]["ip"].is_null());
  EXPECT_EQ(got["samples"][1]["ip"], "203.0.113.9");
  EXPECT_TRUE(got["location"].is_null());
  EXPECT_EQ(got["locationError"], "unavailable");
}

TEST_F(IpDiagnosisOverLoopback, RedirectsHtmlAndOversizedBodiesAreNoAddress) {
  mock_.route("/v4/", testing::http_answer(302, "Found", "", "Location: /api/\r\n"));
  mock_.route("/api/", testing::http_answer(200, "OK", std::string(kBodyCap + 1, ' '), ""));
  auto got = diagnose_now();
  EXPECT_EQ(got["samples"][0]["error"], "http");
  EXPECT_EQ(got["samples"][1]["error"], "invalidResponse");
  EXPECT_TRUE(got["location"].is_null());
  EXPECT_TRUE(got["locationError"].is_null());

  mock_.route("/v4/", testing::http_answer(200, "OK", "<html>hi</html>", ""));
  mock_.route("/api/", testing::http_answer(200, "OK", std::string(kBodyCap - 11, ' ') + "203.0.113.1", ""));
  mock_.route("/geo/203.0.113.1",
              testing::http_answer(200, "OK", R"({"success":true,"ip":"203.0.113.2"})"));
  got = diagnose_now();
  EXPECT_EQ(got["samples"][0]["error"], "invalidResponse");
  EXPECT_EQ(got["samples"][1]["ip"], "203.0.113.1");
  EXPECT_EQ(got["locationError"], "invalidResponse");
}

}  // namespace
}  // namespace tallowby::services::ip_diagnostics
