// Sync manifest records and the passphrase key check against a remote snapshot.

#include "models/sync_records.hpp"
#include "record_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tallowby::models {
namespace {

using testing::text_read_error;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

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

// One derivation is slow by design; share it across the classification cases.
class SyncKeyCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto m = make_sync_key_check("correct horse");
    ASSERT_TRUE(m) << m.error().text;
    meta_ = new SyncEncryptionMeta(*m);
  }
  static void TearDownTestSuite() {
    delete meta_;
    meta_ = nullptr;
  }
  static SyncEncryptionMeta* meta_;
};
SyncEncryptionMeta* SyncKeyCheck::meta_ = nullptr;

TEST_F(SyncKeyCheck, NewMetadataIsLowercaseHexOfTheRightSizes) {
  EXPECT_EQ(meta_->version, 2u);
  EXPECT_EQ(meta_->salt.size(), 32u);
  EXPECT_EQ(meta_->key_check.size(), 64u);
  for (const auto& s : {meta_->salt, meta_->key_check}) {
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST_F(SyncKeyCheck, ClassifiesRemoteSnapshots) {
  const auto& good = *meta_;
  auto with = [&](auto edit) {
    SyncEncryptionMeta m = good;
    edit(m);
    return std::optional<SyncEncryptionMeta>(m);
  };
  const struct {
    const char* what;
    std::optional<SyncEncryptionMeta> meta;
    const char* passphrase;
    RemoteEncryptionCheck want;
  } cases[] = {
      {"no encryption", std::nullopt, "x", {RemoteEncryption::NotEncrypted, 0}},
      {"version 3 before passphrase",
       with([](auto& m) { m.version = 3; }),
       "correct horse",
       {RemoteEncryption::UnsupportedVersion, 3}},
      {"blank passphrase", good, "   ", {RemoteEncryption::PassphraseMissing, 2}},
      {"short salt",
       with([](auto& m) { m.salt.resize(30); }),
       "correct horse",
       {RemoteEncryption::InvalidMetadata, 2}},
      {"long salt",
       with([](auto& m) { m.salt += "ab"; }),
       "correct horse",
       {RemoteEncryption::InvalidMetadata, 2}},
      {"odd salt",
       with([](auto& m) { m.salt.back() = 'g'; }),
       "correct horse",
       {RemoteEncryption::InvalidMetadata, 2}},
      {"short check",
       with([](auto& m) { m.key_check.resize(62); }),
       "correct horse",
       {RemoteEncryption::InvalidMetadata, 2}},
      {"match, passphrase trimmed", good, "  correct horse\n", {RemoteEncryption::KeyMatches, 2}},
      {"uppercase hex",
       with([](auto& m) {
         m.salt = upper(m.salt);
         m.key_check = upper(m.key_check);
       }),
       "correct horse",
       {RemoteEncryption::KeyMatches, 2}},
      {"other passphrase", good, "battery staple", {RemoteEncryption::KeyMismatch, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify_remote_encryption(c.meta, c.passphrase), c.want);
  }
}

TEST_F(SyncKeyCheck, EveryUploadDrawsANewSalt) {
  auto again = make_sync_key_check("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(again->salt, meta_->salt);
  EXPECT_NE(again->key_check, meta_->key_check);
  EXPECT_TRUE(verify_sync_key_check("correct horse", again->salt, again->key_check));
}

}  // namespace
}  // namespace tallowby::models
