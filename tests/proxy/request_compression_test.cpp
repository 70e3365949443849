/*
 * Checks through one table when a request body is compressed with zstd: the URL must be https on a
 * host from the list, the content type JSON, no encoding set yet, the body large enough and the
 * result smaller. The call changes headers and body in place, so each row works on copies. A
 * declined row must leave both as they were, and an accepted one must decompress to the original.
 */
#include "proxy/forwarder/request_compression.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

namespace tallowby::proxy::forwarder {
namespace {

const std::vector<std::string> kHosts = {"api.maker.test", "api2.maker.test"};

// Grows past `n` bytes, then turns the last comma into the closing bracket. `n` must exceed the
// 13-byte opening, or the bracket that opens the array is overwritten instead.
std::string json_of(std::size_t n) {
  std::string s = R"({"messages":[)";
  while (s.size() < n) s += R"({"role":"user","content":"hello there"},)";
  s.back() = ']';
  return s + "}";
}

TEST(CompressRequestBody, Table) {
  struct Case {
    const char* name;
    std::string url;
    HeaderList headers;
    std::string body;
    bool compressed;
  };
  const HeaderList json{{"Content-Type", "Application/JSON; charset=utf-8"},
                        {"content-length", "1"}};
  const std::string big = json_of(40000);
  const Case cases[] = {
      {"large json to a maker host", "https://API.maker.test/v1/messages", json, big, true},
      {"second host", "https://api2.maker.test/v1", json, big, true},
      {"below 32 KiB", "https://api.maker.test/v1", json, json_of(30000), false},
      {"http", "http://api.maker.test/v1", json, big, false},
      {"subdomain", "https://x.api.maker.test/v1", json, big, false},
      {"other host", "https://example.test/v1", json, big, false},
      {"already encoded",
       "https://api.maker.test/v1",
       {{"content-type", "application/json"}, {"content-encoding", "gzip"}},
       big,
       false},
      {"not json", "https://api.maker.test/v1", {{"content-type", "text/plain"}}, big, false},
      {"no content type", "https://api.maker.test/v1", {}, big, false},
      {"does not shrink", "https://api.maker.test/v1", json,
       [] {
         // Large enough to be tried, but random bytes do not shrink. The fixed seed gives the same
         // bytes on each run.
         std::mt19937 gen(7);
         std::string s(40000, '\0');
         for (char& ch : s) ch = static_cast<char>(gen());
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    HeaderList headers = c.headers;
    std::string body = c.body;
    EXPECT_EQ(compress_request_body(c.url, headers, body, kHosts), c.compressed) << c.name;
    if (!c.compressed) {
      EXPECT_TRUE(body == c.body) << c.name;
      EXPECT_EQ(headers, c.headers) << c.name;
      continue;
    }
    EXPECT_EQ(header_value(headers, "content-encoding"), "zstd");
    EXPECT_FALSE(header_value(headers, "content-length"));
    std::string back(c.body.size(), '\0');
    // zstd reports errors through the same return value, so comparing sizes catches a failed
    // decompression too.
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), body.data(), body.size()), c.body.size());
    EXPECT_TRUE(back == c.body) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
