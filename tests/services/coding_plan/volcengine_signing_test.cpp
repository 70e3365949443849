#include <gtest/gtest.h>

#include "services/coding_plan/volcengine.hpp"

namespace tallowby::services::coding_plan {
namespace {

constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The vector was computed once outside the program with openssl's sha256 and HMAC digests (the
// chained keys passed on in hexadecimal).
TEST(VolcengineSigning, GoldenVector) {
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1767323045}};
  const std::string query = volcengine_query_string("GetAFPUsage", "cn-beijing");
  EXPECT_EQ(query, "Action=GetAFPUsage&Region=cn-beijing&Version=2024-01-01");
  const VolcengineSignature sig =
      sign_volcengine_request("AKLTtestkeyid", "dGVzdHNlY3JldA-example-secret", "cn-beijing",
                              "open.volcengineapi.com", query, "", at);
  EXPECT_EQ(sig.x_date, "20260102T030405Z");
  EXPECT_EQ(sig.content_sha256, kEmptySha256);
  EXPECT_EQ(sig.authorization,
            "HMAC-SHA256 Credential=AKLTtestkeyid/20260102/cn-beijing/ark/request, "
            "SignedHeaders=host;x-date;x-content-sha256;content-type, "
            "Signature=1a444f4a68a350aa067a3f815e8310b9ec84bd93bf91395a3de8ae13bb2ce1d2");
}

TEST(VolcengineSigning, CanonicalRequestHasTenLines) {
  const std::string canonical =
      volcengine_canonical_request("open.volcengineapi.com", "Action=A&Region=r&Version=2024-01-01",
                                   "20260102T030405Z", kEmptySha256);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = canonical.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(canonical.substr(start, nl - start));
  }
  lines.push_back(canonical.substr(start));
  ASSERT_EQ(lines.size(), 10u) << canonical;
  EXPECT_EQ(lines[0], "POST");
  EXPECT_EQ(lines[1], "/");
  EXPECT_EQ(lines[3], "host:open.volcengineapi.com");
  EXPECT_EQ(lines[6], "content-type:application/json; charset=utf-8");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "host;x-date;x-content-sha256;content-type");
  EXPECT_EQ(lines[9], kEmptySha256);
  EXPECT_EQ(canonical.find('\r'), std::string::npos);
}

TEST(VolcengineSigning, PercentEncoding) {
  EXPECT_EQ(percent_encode_unreserved("a b~-._Z9"), "a%20b~-._Z9");
  EXPECT_EQ(percent_encode_unreserved("é+/"), "%C3%A9%2B%2F");
  EXPECT_EQ(volcengine_query_string("GetAFPUsage", "cn north"),
            "Action=GetAFPUsage&Region=cn%20north&Version=2024-01-01");
  const auto at = std::chrono::system_clock::time_point{};
  // The encoded region travels in the query; the scope carries it as given.
  const auto sig = sign_volcengine_request("id", "s", "cn north", "h",
                                           volcengine_query_string("A", "cn north"), "", at);
  EXPECT_NE(sig.authorization.find("/19700101/cn north/ark/request"), std::string::npos);
}

TEST(VolcengineSigning, ErrorMetadataAndAuthCodes) {
  const auto meta = [](std::string_view text) {
    return parse_volcengine_error(json::parse(text).value());
  };
  EXPECT_EQ(
      meta(R"({"ResponseMetadata":{"Error":{"Code":"C","Message":"M"}},"Error":{"Code":"T"}})"),
      (std::pair<std::string, std::string>{"C", "M"}));
  EXPECT_EQ(meta(R"({"ResponseMetadata":{},"Error":{"Code":"T"}})"),
            (std::pair<std::string, std::string>{"T", ""}));
  EXPECT_EQ(meta(R"({"Error":{"Code":5,"Message":""}})"), std::nullopt);
  EXPECT_EQ(meta(R"([1])"), std::nullopt);
  for (std::string_view code : {"SignatureDoesNotMatch", "AccessDenied", "InvalidAuthToken",
                                "Forbidden", "MissingCredential", "TOKEN_EXPIRED"}) {
    EXPECT_TRUE(is_volcengine_auth_code(code)) << code;
  }
  for (std::string_view code : {"", "InvalidParameter", "Throttling"}) {
    EXPECT_FALSE(is_volcengine_auth_code(code)) << code;
  }
}

}  // namespace
}  // namespace tallowby::services::coding_plan
