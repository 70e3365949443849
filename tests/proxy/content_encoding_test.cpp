#include "proxy/content_encoding.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "compression.hpp"

namespace tallowby::proxy {
namespace {

using testing::gzip;
using testing::zlib_family;
std::string zlib(std::string_view in) { return zlib_family(in, 15); }
std::string raw_deflate(std::string_view in) { return zlib_family(in, -15); }
std::string brotli(std::string_view in) {
  std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}
std::string zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

const std::string kPlain = std::string(1000, 'a') + R"({"x":"y"})";

TEST(ContentEncoding, HeaderTokens) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Content-Encoding", "identity"}}, std::nullopt},
      {{{"content-encoding", "identity"}, {"content-encoding", "identity"}}, std::nullopt},
      {{{"content-encoding", " , ,"}}, std::nullopt},
      {{{"Content-Encoding", " GZip "}}, "gzip"},
      {{{"content-encoding", "gzip"}, {"content-encoding", "br"}}, "gzip, br"},
      {{{"content-encoding", "gzip\x01"}, {"content-encoding", "br"}}, "br"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_encoding_of(c.headers), c.expected);
  }
  EXPECT_FALSE(is_supported_content_encoding("identity"));
  EXPECT_FALSE(is_supported_content_encoding("GZIP"));
  EXPECT_FALSE(is_supported_content_encoding("gzip, compress"));
  EXPECT_TRUE(is_supported_content_encoding("x-gzip, deflate, br, zst, zstd"));
}

TEST(ContentEncoding, DecodesEveryCodingAndStacks) {
  struct Case {
    std::string header;
    std::string body;
  } cases[] = {
      {"gzip", gzip(kPlain)},
      {"x-gzip", gzip(kPlain)},
      {"deflate", zlib(kPlain)},
      {"deflate", raw_deflate(kPlain)},
      {"br", brotli(kPlain)},
      {"zstd", zstd(kPlain)},
      {"zst", zstd(kPlain)},
      {"gzip, br", brotli(gzip(kPlain))},
      {"identity, zstd", zstd(kPlain)},
  };
  for (const auto& c : cases) {
    auto out = decode_content_encoding(c.header, c.body, 1 << 20);
    ASSERT_TRUE(out.has_value()) << c.header;
    ASSERT_TRUE(out->has_value()) << c.header << ": " << out->error().display();
    EXPECT_EQ(**out, kPlain) << c.header;
  }
}

TEST(ContentEncoding, NothingDecodedForUnsupportedOrEmptyLists) {
  EXPECT_FALSE(decode_content_encoding("gzip, compress", gzip(kPlain), 1 << 20).has_value());
  EXPECT_FALSE(decode_content_encoding("GZIP", gzip(kPlain), 1 << 20).has_value());
  EXPECT_FALSE(decode_content_encoding("identity", kPlain, 1 << 20).has_value());
}

TEST(ContentEncoding, LimitAppliesToEveryStepAndCorruptDataFails) {
  for (auto [header, body] : {std::pair{"gzip", gzip(kPlain)}, std::pair{"br", brotli(kPlain)},
                              std::pair{"zstd", zstd(kPlain)}}) {
    auto exact = decode_content_encoding(header, body, kPlain.size());
    ASSERT_TRUE(exact && *exact) << header;
    auto over = decode_content_encoding(header, body, kPlain.size() - 1);
    ASSERT_TRUE(over && !*over) << header;
    EXPECT_EQ(over->error().kind, ContentDecodeError::Kind::TooLarge);
    EXPECT_EQ(over->error().display(), fmt::format("解压输出超过上限 {} 字节", kPlain.size() - 1));
  }
  // deflate retries an over-long zlib stream as raw deflate, whose failure is the outcome.
  auto deflate_over = decode_content_encoding("deflate", zlib(kPlain), kPlain.size() - 1);
  ASSERT_TRUE(deflate_over && !*deflate_over);
  // A small body must not expand without bound: 64 MiB of zeros, limit 1 MiB.
  auto bomb = gzip(std::string(64 << 20, '\0'));
  auto r = decode_content_encoding("gzip", bomb, 1 << 20);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind, ContentDecodeError::Kind::TooLarge);

  for (const char* header : {"deflate", "gzip", "br", "zstd"}) {
    auto bad = decode_content_encoding(header, "not compressed at all", 1 << 20);
    ASSERT_TRUE(bad && !*bad) << header;
    EXPECT_EQ(bad->error().kind, ContentDecodeError::Kind::Io) << header;
  }
  const std::string cut = gzip(kPlain).substr(0, 20);
  auto truncated = decode_content_encoding("gzip", cut, 1 << 20);
  ASSERT_TRUE(truncated && !*truncated);
}

}  // namespace
}  // namespace tallowby::proxy
