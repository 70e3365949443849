// The sync's S3 client: addressing, the Signature Version 4 signer against AWS's published S3
// examples, and the four operations against a loopback path-style bucket store.

#include "services/sync/s3.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "platform/spawn.hpp"
#include "core/service_endpoints.hpp"
#include "fake_storage.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"

namespace tallowby::services::sync {
namespace {

using testing::FakeStore;
using testing::Seen;
using testing::tcp;

S3Connection conn_for(std::string endpoint, std::string bucket = "snap") {
  return {"AKID", "secret", "us-east-1", std::move(bucket), std::move(endpoint)};
}

TEST(S3Addressing, EndpointDecidesTheBaseUrl) {
  core::ServiceEndpoints e;
  const struct {
    const char* endpoint;
    const char* bucket;
    const char* want;
  } cases[] = {
      {"", "snap", "https://snap.s3.us-east-1.amazonaws.com"},
      {"http://other.example/s3.amazonaws.com", "snap", "https://snap.s3.us-east-1.amazonaws.com"},
      {"http://minio.local:9000/", "snap", "http://minio.local:9000/snap"},
      {"minio.local:9000", "snap", "https://minio.local:9000/snap"},
      {"https://minio.local", "snap", "https://minio.local/snap"},
      {"HTTP://minio.local", "snap", "https://HTTP://minio.local/snap"},
      {"https://oss-cn-hangzhou.aliyuncs.com", "snap", "https://snap.oss-cn-hangzhou.aliyuncs.com"},
      {"https://Snap.oss-cn-hangzhou.aliyuncs.com", "snap",
       "https://Snap.oss-cn-hangzhou.aliyuncs.com"},
      {"cos.ap-guangzhou.myqcloud.com", "Snap", "https://Snap.cos.ap-guangzhou.myqcloud.com"},
      {"https://obs.cn-north-4.myhuaweicloud.com/", "b", "https://b.obs.cn-north-4.myhuaweicloud.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s3_bucket_base_url(conn_for(c.endpoint, c.bucket), e), c.want) << c.endpoint;
  }
  EXPECT_EQ(s3_object_url(conn_for("http://minio.local:9000/"), e, "//tallowby-sync/v2/db.sql"),
            "http://minio.local:9000/snap/tallowby-sync/v2/db.sql");
  EXPECT_EQ(s3_bucket_url(conn_for("http://minio.local:9000/"), e), "http://minio.local:9000/snap/");
}

TEST(S3Signing, UriEncodingAndDisplay) {
  EXPECT_EQ(s3_uri_encode("a b/c~d+é", true), "a%20b%2Fc~d%2B%C3%A9");
  EXPECT_EQ(s3_uri_encode("a b/c", false), "a%20b/c");
  EXPECT_EQ(s3_display_url("https://u:p@h.example:8443/b/k?x=1#f"), "https://h.example:8443/b/k");
  EXPECT_EQ(s3_display_url("https://h.example:443/b"), "https://h.example/b");
  EXPECT_EQ(s3_display_url("not a url?secret=1"), "not a url");
}

// AWS's published Signature Version 4 examples for S3 (the examplebucket requests).
TEST(S3Signing, MatchesAwsPublishedExamples) {
  using namespace std::chrono;
  const auto when = system_clock::time_point(sys_days{year{2013} / 5 / 24});
  const S3Connection conn{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                          "us-east-1", "examplebucket", ""};
  const std::string empty_hash =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const struct {
    const char* method;
    const char* url;
    S3Headers extra;
    std::string payload_hash;
    const char* signed_headers;
    const char* signature;
  } cases[] = {
      {"GET", "https://examplebucket.s3.amazonaws.com/test.txt", {{"range", "bytes=0-9"}},
       empty_hash, "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT", "https://examplebucket.s3.amazonaws.com/test%24file.text",
       {{"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       core::crypto::hex_lower(core::crypto::sha256("Welcome to Amazon S3.")),
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET", "https://examplebucket.s3.amazonaws.com/?lifecycle", {}, empty_hash,
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {}, empty_hash,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    S3Headers headers = c.extra;
    ASSERT_TRUE(sign_s3_request(c.method, c.url, headers, c.payload_hash, conn, when));
    EXPECT_EQ(headers.at("x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(headers.at("authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                          "aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature);
  }
}

TEST(S3Signing, HostPortQueryOrderAndTheUtcDate) {
  using namespace std::chrono;
  // Just after midnight in UTC+8 is still the previous day in UTC.
  const auto when = system_clock::time_point(sys_days{year{2024} / 3 / 1}) - minutes{5};
  S3Headers a;
  ASSERT_TRUE(sign_s3_request("GET", "http://h:9000/b/k?b=2&a=%2Fx&a=1", a, "x",
                              conn_for("http://h:9000"), when));
  EXPECT_EQ(a.at("host"), "h:9000");
  EXPECT_EQ(a.at("x-amz-date"), "20240229T235500Z");
  S3Headers b;
  ASSERT_TRUE(sign_s3_request("GET", "http://h:9000/b/k?a=1&a=%2Fx&b=2", b, "x",
                              conn_for("http://h:9000"), when));
  // The same pairs in another order sign the same way.
  EXPECT_EQ(a.at("authorization"), b.at("authorization"));
  S3Headers plus;
  S3Headers space;
  ASSERT_TRUE(sign_s3_request("GET", "http://h/b/k?v=a+b", plus, "x", conn_for("http://h"), when));
  ASSERT_TRUE(
      sign_s3_request("GET", "http://h/b/k?v=a%20b", space, "x", conn_for("http://h"), when));
  EXPECT_EQ(plus.at("authorization"), space.at("authorization"));
  EXPECT_EQ(plus.at("host"), "h");
}

// botocore's S3 signer as an oracle over random keys, paths with spaces and "+", queries, ports
// and dates (the cases are given on the command line as JSON; one signature per line comes back).
constexpr std::string_view kBotocoreOracle = R"PY(
import json, sys
try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    print("botocore missing: run scripts/bootstrap.sh (it installs python3-botocore)")
    sys.exit(3)
for c in json.loads(sys.argv[1]):
    auth = S3SigV4Auth(Credentials(c["akid"], c["secret"]), "s3", c["region"])
    req = AWSRequest(method=c["method"], url=c["url"], data=b"")
    req.headers["X-Amz-Date"] = c["date"]
    req.headers["X-Amz-Content-SHA256"] = c["hash"]
    req.context["timestamp"] = c["date"]
    cr = auth.canonical_request(req)
    print(auth.signature(auth.string_to_sign(req, cr), req))
)PY";

TEST(S3Signing, AgreesWithBotocoreOverRandomRequests) {
  std::mt19937 rng(20240229);
  auto pick = [&](std::string_view chars, int min, int max) {
    std::string out;
    const int n = std::uniform_int_distribution<int>(min, max)(rng);
    for (int i = 0; i < n; ++i) {
      out += chars[std::uniform_int_distribution<std::size_t>(0, chars.size() - 1)(rng)];
    }
    return out;
  };
  constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  json::Value cases = json::Value::array();
  std::vector<std::string> ours;
  for (int i = 0; i < 60; ++i) {
    const std::string scheme = i % 2 ? "https" : "http";
    const std::string ports[] = {"", ":80", ":443", ":9000", ":" + std::to_string(1024 + i)};
    std::string url = scheme + "://" + (i % 3 ? "h" + pick(kAlnum, 1, 8) + ".example" : "127.0.0.1") +
                      ports[i % 5] + "/b";
    for (int seg = 0; seg < 1 + i % 3; ++seg) {
      std::string piece = pick(std::string(kAlnum) + "-._~+ ", 1, 12);
      std::string escaped;
      for (char c : piece) {
        escaped += c == ' ' ? std::string("%20") : std::string(1, c);
      }
      url += "/" + escaped;
    }
    if (i % 4 == 0) {
      url += "?" + pick(kAlnum, 1, 5) + "=" + pick(std::string(kAlnum) + "-._~", 0, 6) + "&" +
             pick(kAlnum, 1, 5) + "=" + pick(kAlnum, 1, 3);
    }
    const S3Connection conn{pick(kAlnum, 16, 20), pick(std::string(kAlnum) + "/+", 30, 40),
                            i % 2 ? "eu-west-" + std::to_string(i % 3) : "us-east-1", "b", ""};
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(
        std::uniform_int_distribution<std::int64_t>(946684800, 1893456000)(rng)));
    const std::string hash = core::crypto::hex_lower(core::crypto::sha256(pick(kAlnum, 0, 30)));
    S3Headers headers;
    ASSERT_TRUE(sign_s3_request(i % 3 ? "GET" : "PUT", url, headers, hash, conn, when)) << url;
    const std::string auth = headers.at("authorization");
    ours.push_back(auth.substr(auth.rfind('=') + 1));
    json::Value c = json::Value::object();
    c["method"] = i % 3 ? "GET" : "PUT";
    c["url"] = url;
    c["akid"] = conn.access_key_id;
    c["secret"] = conn.secret_access_key;
    c["region"] = conn.region;
    c["date"] = headers.at("x-amz-date");
    c["hash"] = hash;
    cases.push_back(std::move(c));
  }
  auto run = platform::run_captured({.program = "python3",
                                     .args = {"-c", std::string(kBotocoreOracle),
                                              json::dump_compact(cases)},
                                     .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run) << "python3 missing: run scripts/bootstrap.sh (" << run.error().display() << ")";
  ASSERT_EQ(run->status, 0) << run->stdout_text << run->stderr_text;
  std::vector<std::string> theirs;
  std::string line;
  for (char c : run->stdout_text) {
    if (c == '\n') {
      theirs.push_back(std::exchange(line, {}));
    } else {
      line += c;
    }
  }
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i]) << cases[i].dump();
  }
}

class S3Test : public proxy::testing::RuntimeTest {
 protected:
  S3Test() { store_.s3_mode("snap"); }
  S3Connection conn() const { return conn_for(store_.origin() + "/", "snap"); }

  FakeStore store_{rt_};
  proxy::HttpClient http_{rt_, proxy::default_client_settings()};
  core::ServiceEndpoints endpoints_;
  S3Client client_{http_, endpoints_, std::chrono::milliseconds(500),
                   std::chrono::milliseconds(500)};
};

TEST_F(S3Test, PutGetHeadWithQuotedEtags) {
  ASSERT_TRUE(run(s3_put_object(client_, conn(), "/tallowby sync/v2/db.sql", "SELECT 1;",
                                "application/sql")));
  const Seen put = store_.seen().back();
  EXPECT_EQ(put.path, "/snap/tallowby%20sync/v2/db.sql");
  EXPECT_EQ(put.header("content-type"), "application/sql");
  EXPECT_EQ(put.header("host"), store_.origin().substr(7));
  EXPECT_EQ(put.header("x-amz-content-sha256"),
            core::crypto::hex_lower(core::crypto::sha256("SELECT 1;")));
  EXPECT_NE(put.header("authorization")
                .find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
  auto got = run(s3_get_object(client_, conn(), "tallowby sync/v2/db.sql", 1024));
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().display());
  EXPECT_EQ((*got)->bytes, "SELECT 1;");
  EXPECT_EQ((*got)->etag, "\"1\"");
  EXPECT_EQ(*run(s3_head_object(client_, conn(), "tallowby sync/v2/db.sql")), "\"1\"");
  EXPECT_TRUE(run(s3_head_bucket(client_, conn())));
  EXPECT_NE(store_.seen().back().header("authorization")
                .find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
}

TEST_F(S3Test, MissingKeysAndBuckets) {
  EXPECT_EQ(*run(s3_get_object(client_, conn(), "none", 1024)), std::nullopt);
  EXPECT_EQ(*run(s3_head_object(client_, conn(), "none")), std::nullopt);
  auto bucket = run(s3_head_bucket(client_, conn_for(store_.origin(), "other")));
  ASSERT_FALSE(bucket);
  EXPECT_EQ(bucket.error().key, "s3.http.status");
  EXPECT_EQ(bucket.error().en, "S3 HEAD bucket failed: 404 Not Found (" + store_.origin() +
                                   "/other/). Please check the bucket name and region.");
  auto put = run(s3_put_object(client_, conn_for(store_.origin(), "other"), "k", "b", "text/plain"));
  EXPECT_EQ(put.error().en, "S3 PUT failed: 404 Not Found (" + store_.origin() + "/other/k)");
}

TEST_F(S3Test, StatusHintsAndLimits) {
  store_.set_override([](tcp::socket& s, const Seen& r, int) -> awaitable<bool> {
    if (r.path.ends_with("/denied")) {
      co_await proxy::testing::write_all(s, testing::answer(403, "Forbidden", "<Error/>"));
      co_return true;
    }
    co_return false;
  });
  auto denied = run(s3_get_object(client_, conn(), "denied", 1024));
  EXPECT_EQ(denied.error().zh, "S3 GET 失败: 403 Forbidden (" + store_.origin() +
                                   "/snap/denied)。请检查 Access Key ID 和 Secret Access Key。");
  store_.put_file("/snap/exact", std::string(1024, 'x'));
  store_.put_file("/snap/over", std::string(1025, 'x'));
  EXPECT_EQ((*run(s3_get_object(client_, conn(), "exact", 1024)))->bytes.size(), 1024u);
  auto over = run(s3_get_object(client_, conn(), "over", 1024));
  EXPECT_EQ(over.error().en,
            "S3 response body exceeds limit (0 MB): " + store_.origin() + "/snap/over");
}

TEST_F(S3Test, AValueThatCannotBeAHeaderNeverLeaves) {
  S3Connection bad = conn();
  bad.access_key_id = "AKID\r\nX-Evil: 1";
  const auto before = store_.seen().size();
  auto r = run(s3_put_object(client_, bad, "k", "b", "text/plain"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "s3.put_failed");
  EXPECT_NE(r.error().en.find("request build failed"), std::string::npos) << r.error().en;
  auto typed = run(s3_put_object(client_, conn(), "k", "b", "text/plain\n"));
  EXPECT_EQ(typed.error().key, "s3.put_failed");
  EXPECT_EQ(store_.seen().size(), before);
}

TEST_F(S3Test, AWithheldHeadIsBounded) {
  store_.set_override([](tcp::socket&, const Seen&, int) -> awaitable<bool> {
    co_await proxy::testing::sleep_for(std::chrono::seconds(3));
    co_return false;
  });
  auto r = run(s3_get_object(client_, conn(), "k", 1024));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().en, "S3 GET request failed (no data received for 120s)");
}

}  // namespace
}  // namespace tallowby::services::sync
