// What the WebDAV and S3 clients take from a response head before reading the body.

#include "services/sync/transfer.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::sync {
namespace {

TEST(SyncTransfer, AnnouncedLengthAndEtagAsTheyMayBeUsed) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> want;
  } lengths[] = {
      {"1048576", 1048576},
      {"+5", 5},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : lengths) {
    EXPECT_EQ(announced_content_length({{"Content-Length", c.value}}), c.want) << c.value;
  }
  EXPECT_EQ(announced_content_length({}), std::nullopt);
  EXPECT_EQ(usable_etag({{"ETag", "W/\"abc\""}}), "W/\"abc\"");
  EXPECT_EQ(usable_etag({{"etag", "\"caf\xc3\xa9\""}}), std::nullopt);
  EXPECT_EQ(usable_etag({}), std::nullopt);
  // 300 s plus a second for every full 16 KiB: 364 s for the manifest limit.
  EXPECT_EQ(transfer_timeout(1048576), std::chrono::seconds(364));
  EXPECT_EQ(transfer_timeout(536870971), std::chrono::seconds(33068));
}

}  // namespace
}  // namespace tallowby::services::sync
