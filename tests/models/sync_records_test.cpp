// Sync manifest records: what a remote manifest's nested members must hold.

#include "models/sync_records.hpp"
#include "record_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

using testing::text_read_error;

TEST(SyncManifestRecords, ReadRules) {
  const struct {
    const char* input;
    const char* error;
  } meta[] = {
      {R"({"version":2,"salt":"ab","keyCheck":"cd","extra":{}})", ""},
      {R"({"version":"2","salt":"ab","keyCheck":"cd"})",
       "invalid type: string \"2\", expected u32"},
      {R"({"version":4294967296,"salt":"ab","keyCheck":"cd"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":2,"keyCheck":"cd"})", "missing field `salt`"},
      {R"({"version":2,"version":2})", "duplicate field `version`"},
      {R"([2,"ab"])", "invalid length 2, expected struct SyncEncryptionMeta with 3 elements"},
  };
  for (const auto& c : meta) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_read_error<SyncEncryptionMeta>(c.input), c.error);
  }
  const struct {
    const char* input;
    const char* error;
  } artifacts[] = {
      {R"({"sha256":"ABC","size":3,"mtime":5})", ""},
      {R"({"sha256":"abc"})", "missing field `size`"},
      {R"({"sha256":"abc","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["abc"])", "invalid length 1, expected struct ArtifactMeta with 2 elements"},
  };
  for (const auto& c : artifacts) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_read_error<ArtifactMeta>(c.input), c.error);
  }
  // Digests are kept as written; comparing them is the caller's job.
  EXPECT_EQ(from_text<ArtifactMeta>(R"({"sha256":"ABC","size":3})")->sha256, "ABC");
}

TEST(SyncManifestRecords, WriteAndReadBack) {
  SyncEncryptionMeta m{2, std::string(32, 'a'), std::string(64, 'b')};
  EXPECT_EQ(to_compact(m),
            R"({"version":2,"salt":")" + m.salt + R"(","keyCheck":")" + m.key_check + R"("})");
  EXPECT_EQ(*from_text<SyncEncryptionMeta>(to_pretty(m)), m);
  ArtifactMeta a{std::string(64, 'f'), 18446744073709551615ull};
  EXPECT_EQ(*from_text<ArtifactMeta>(to_compact(a)), a);
}

}  // namespace
}  // namespace tallowby::models
