// The signed manifest: every check in its order, with keys made at test time.
#include "services/updates/manifest.hpp"

#include <gtest/gtest.h>

#include "signing.hpp"

namespace tallowby::services::updates {
namespace {

using testing::SigningKey;

// 64 lower-case hex characters, the only form the digest check accepts. No package is hashed in
// these tests, so the value need not match any bytes.
const std::string kDigest(64, 'a');

// The fields are raw JSON members, without a leading comma, placed after a fixed head of 70
// characters. The column numbers in ReadingErrorsNameTheRecord count that head, so changing it
// moves them.
std::string payload_with(std::string_view fields) {
  return std::string(R"({"schema":1,"product":"com.quillmark.tallowby","version":"4.0.51-qm1",)") +
         std::string(fields) + "}";
}

// The digests are put in quotes but the byte counts go in as they are, so a caller can pass "-1"
// or "1.0" to produce a bad number. The portable half defaults to valid values, which leaves the
// msi half as the only fault.
std::string packages(std::string_view msi_sha, std::string_view msi_bytes,
                     std::string_view portable_sha = kDigest,
                     std::string_view portable_bytes = "10") {
  return R"("packages":{"msi":{"sha256":")" + std::string(msi_sha) + R"(","bytes":)" +
         std::string(msi_bytes) + R"(},"portable":{"sha256":")" + std::string(portable_sha) +
         R"(","bytes":)" + std::string(portable_bytes) + "}}";
}

TEST(VerifyManifest, AcceptsASignedReleaseAndIgnoresExtraKeys) {
  SigningKey key;
  // 167772160 bytes, which is 160 MiB, is the largest size accepted and 1 the smallest; the
  // failure cases below try 167772161 and 0. The extra keys "notes" and "url" are inside the
  // signed text.
  const std::string payload =
      std::string(
          R"({"schema":1,"product":"com.quillmark.tallowby","version":"4.0.51-qm1","notes":"x",)") +
      R"("packages":{"msi":{"sha256":")" + kDigest + R"(","bytes":167772160,"url":"u"},)" +
      R"("portable":{"sha256":")" + kDigest + R"(","bytes":1}}})";
  std::string manifest = key.envelope(payload);
  // Goes in right behind the opening brace of the envelope. The signature covers only the payload,
  // so an added envelope key does not break it.
  manifest.insert(1, R"("extra":[1,2],)");
  auto release = verify_manifest(manifest, key.public_text());
  ASSERT_TRUE(release) << release.error().display();
  EXPECT_EQ(release->version, "4.0.51-qm1");
  EXPECT_EQ(release->packages.msi.bytes, 167'772'160u);
  EXPECT_EQ(release->packages.portable.bytes, 1u);
}

struct ManifestCase {
  const char* name;
  std::string manifest;
  std::string key;
  const char* failure;
};

TEST(VerifyManifest, FailsEachCheckWithItsOwnText) {
  SigningKey key;
  SigningKey other;
  const std::string good = payload_with(packages(kDigest, "10"));
  const std::string good_b64 = models::base64_encode(good);
  const std::string good_sig = models::base64_encode(key.sign(good));
  // Joins two texts that are already encoded, without signing, so that damaged encodings and
  // mismatched signatures can be put together.
  auto env = [](std::string_view p, std::string_view s) {
    return R"({"payload":")" + std::string(p) + R"(","signature":")" + std::string(s) + R"("})";
  };
  std::string unpadded = good_b64;
  while (!unpadded.empty() && unpadded.back() == '=') {
    unpadded.pop_back();
  }
  // If the payload's length were a multiple of three, its base64 would have no "=" and the
  // unpadded case would equal the good one. It has 278 bytes, two over a multiple of three, so one
  // "=" is stripped.
  ASSERT_NE(unpadded, good_b64) << "the fixture payload needs padding";
  const std::string pub = key.public_text();
  // A case reaches a later check only if it passes the earlier ones, so bad contents are wrapped
  // by key.envelope and carry a valid signature. The neighbours mark the borders: schema 256 does
  // not fit its 8-bit field and is a content error, while schema 2 reads well and is a mismatch. A
  // key that decodes but is too short fails at verification, not as an invalid key. The signature
  // must be over the decoded payload, so one over its base64 text is refused.
  const ManifestCase cases[] = {
      {"not json", "{", pub, "更新清单格式错误"},
      {"payload missing", R"({"signature":")" + good_sig + R"("})", pub, "更新清单格式错误"},
      {"payload twice",
       R"({"payload":"", "payload":")" + good_b64 + R"(","signature":")" + good_sig + R"("})", pub,
       "更新清单格式错误"},
      {"payload not text", R"({"payload":1,"signature":")" + good_sig + R"("})", pub,
       "更新清单格式错误"},
      {"payload without padding", env(unpadded, good_sig), pub, "更新清单编码错误"},
      {"payload with url alphabet", env("-_-_", good_sig), pub, "更新清单编码错误"},
      {"signature not base64", env(good_b64, "***"), pub, "更新签名编码错误"},
      {"key not base64", key.envelope(good), "not base64!", "本机更新公钥无效"},
      {"key too short", key.envelope(good), models::base64_encode("short"), "更新清单签名验证失败"},
      {"signature of another key", other.envelope(good), pub, "更新清单签名验证失败"},
      {"signature over the base64 text", env(good_b64, models::base64_encode(key.sign(good_b64))),
       pub, "更新清单签名验证失败"},
      {"signature too short", env(good_b64, models::base64_encode("abc")), pub,
       "更新清单签名验证失败"},
      {"payload not json", key.envelope("not json"), pub, "更新清单内容错误"},
      {"schema out of range",
       key.envelope(R"({"schema":256,"product":"com.quillmark.tallowby",)"
                    R"("version":"4.0.51-qm1",)" +
                    packages(kDigest, "10") + "}"),
       pub, "更新清单内容错误"},
      {"bytes negative", key.envelope(payload_with(packages(kDigest, "-1"))), pub,
       "更新清单内容错误"},
      {"package key twice",
       key.envelope(payload_with(R"("packages":{"msi":{"sha256":")" + kDigest +
                                 R"(","bytes":1,"bytes":2},"portable":{"sha256":")" + kDigest +
                                 R"(","bytes":1}})")),
       pub, "更新清单内容错误"},
      {"portable missing",
       key.envelope(
           payload_with(R"("packages":{"msi":{"sha256":")" + kDigest + R"(","bytes":1}})")),
       pub, "更新清单内容错误"},
      {"another product",
       key.envelope(R"({"schema":1,"product":"com.quillmark.Tallowby","version":"4.0.51-qm1",)" +
                    packages(kDigest, "10") + "}"),
       pub, "更新清单与此定制版不匹配"},
      {"schema 2",
       key.envelope(R"({"schema":2,"product":"com.quillmark.tallowby","version":"4.0.51-qm1",)" +
                    packages(kDigest, "10") + "}"),
       pub, "更新清单与此定制版不匹配"},
      {"version without edition",
       key.envelope(R"({"schema":1,"product":"com.quillmark.tallowby","version":"4.0.51",)" +
                    packages(kDigest, "10") + "}"),
       pub, "更新清单与此定制版不匹配"},
      {"upper-case digest", key.envelope(payload_with(packages(std::string(64, 'A'), "10"))), pub,
       "更新包信息错误"},
      {"63-character digest", key.envelope(payload_with(packages(std::string(63, 'a'), "10"))), pub,
       "更新包信息错误"},
      {"zero bytes", key.envelope(payload_with(packages(kDigest, "0"))), pub, "更新包信息错误"},
      {"too many bytes", key.envelope(payload_with(packages(kDigest, "167772161"))), pub,
       "更新包信息错误"},
      {"portable out of rule even for the installer kind",
       key.envelope(payload_with(packages(kDigest, "10", kDigest, "0"))), pub, "更新包信息错误"},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest(c.manifest, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.failure) << c.name;
  }
}

// The envelope and the signed release are read by their records: the caller gets the fixed text,
// and the reason names the record that failed and where. A payload is read only once its
// signature verified, so a bad signature says nothing about the payload.
TEST(VerifyManifest, ReadingErrorsNameTheRecord) {
  SigningKey key;
  const std::string pub = key.public_text();
  const std::string signed_good = key.envelope(payload_with(packages(kDigest, "10")));
  // An empty text marks a manifest that must pass; an empty reason with a text means that the
  // check failed without a reading error to report.
  struct Case {
    std::string manifest;
    const char* text;
    const char* reason;
  };
  // The column is that of the last character read when the error arose. In the first case the
  // string "manifest" with its quotes ends at column 10. For packages given as [], the head takes
  // 70 characters and "packages": another 11, so the bracket is column 82. In signed cases the
  // columns count within the decoded payload, not within the envelope.
  const Case cases[] = {
      {R"("manifest")", "更新清单格式错误",
       R"(invalid type: string "manifest", expected struct Envelope at line 1 column 10)"},
      {"[]", "更新清单格式错误",
       "invalid length 0, expected struct Envelope with 2 elements at line 1 column 1"},
      {R"({"payload":"AA=="})", "更新清单格式错误",
       "missing field `signature` at line 1 column 18"},
      {R"({"payload":"AA==","signature":null})", "更新清单格式错误",
       "invalid type: null, expected a string at line 1 column 34"},
      {key.envelope(R"("release")"), "更新清单内容错误",
       R"(invalid type: string "release", expected struct Release at line 1 column 9)"},
      {key.envelope(R"([1,"com.quillmark.tallowby","4.0.51-qm1"])"), "更新清单内容错误",
       "invalid length 3, expected struct Release with 4 elements at line 1 column 40"},
      {key.envelope(payload_with(R"("packages":[])")), "更新清单内容错误",
       "invalid length 0, expected struct Packages with 2 elements at line 1 column 82"},
      {key.envelope(payload_with(R"("packages":{"msi":"x","portable":"y"})")), "更新清单内容错误",
       R"(invalid type: string "x", expected struct Package at line 1 column 91)"},
      {key.envelope(payload_with(R"("packages":{"msi":[1],"portable":[1]})")), "更新清单内容错误",
       "invalid length 1, expected struct Package with 2 elements at line 1 column 90"},
      {key.envelope(R"({"schema":256,"product":"com.quillmark.tallowby","version":"4.0.51-qm1",)" +
                    packages(kDigest, "10") + "}"),
       "更新清单内容错误", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {key.envelope(payload_with(packages(kDigest, "1.0"))), "更新清单内容错误",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 176"},
      // Whatever the payload holds, a signature that does not verify ends the check first.
      {R"({"payload":")" + models::base64_encode(R"({"schema":"x"})") + R"(","signature":")" +
           models::base64_encode(std::string(64, 'x')) + R"("})",
       "更新清单签名验证失败", ""},
      {signed_good, "", ""},
  };
  for (const auto& c : cases) {
    auto r = check_manifest(c.manifest, pub);
    if (*c.text == '\0') {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a good result.
      EXPECT_TRUE(r) << c.manifest << ": " << r.error().reason;
      continue;
    }
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_EQ(r.error().text, c.text) << c.manifest;
    EXPECT_EQ(r.error().reason, c.reason) << c.manifest;
    // The caller's error is the fixed text alone.
    EXPECT_EQ(verify_manifest(c.manifest, pub).error().display(), c.text) << c.manifest;
  }
}

// Every record also reads in its positional form, inside a signed payload as in the envelope.
TEST(VerifyManifest, ReadsThePositionalFormOfEachRecord) {
  SigningKey key;
  // The order of the array is the order of the fields: schema, product, version, packages, with
  // msi ahead of portable. In a package the byte count comes before the digest, the reverse of how
  // the named form is written in these tests, so reordering a record's fields changes what this
  // form means.
  const std::string payload = R"([1,"com.quillmark.tallowby","4.0.51-qm1",[[10,")" + kDigest +
                              R"("],[167772160,")" + kDigest + R"("]]])";
  // The envelope is an array too, payload first and signature second; the signature is still made
  // over the plain payload text.
  const std::string manifest = "[\"" + models::base64_encode(payload) + "\",\"" +
                               models::base64_encode(key.sign(payload)) + "\"]";
  auto release = verify_manifest(manifest, key.public_text());
  ASSERT_TRUE(release) << release.error().display();
  EXPECT_EQ(release->packages.msi.bytes, 10u);
  EXPECT_EQ(release->packages.portable.bytes, 167'772'160u);
  EXPECT_EQ(release->packages.portable.sha256, kDigest);
}

// The edition starts at 1, has no sign or leading zero and fits 32 bits: 4294967295 is the last
// one accepted, and 4294967296 is refused instead of wrapping to 0. The version before it needs
// exactly three numbers, without a "v", a pre-release part or build data.
TEST(EditionVersion, ParsesOnlyTheEditionForm) {
  EXPECT_EQ(parse_edition_version("4.0.50-qm1"), (EditionVersion{4, 0, 50, 1}));
  EXPECT_EQ(parse_edition_version("4.0.50-qm4294967295"), (EditionVersion{4, 0, 50, 4294967295u}));
  for (const char* bad : {"4.0.50-qm0", "4.0.50-qm01", "4.0.50-qm+1", "4.0.50-qm", "4.0.50-rc1-qm1",
                          "4.0.50-qm1+build", "v4.0.50-qm1", "04.0.50-qm1", "4.0.50", "4.0-qm1",
                          "4.0.50-qm4294967296", "4.0.50.1-qm1"}) {
    EXPECT_EQ(parse_edition_version(bad), std::nullopt) << bad;
  }
}

// Parts compare as numbers, not as text: as text, "qm10" would sort before "qm9" and "4.0.9" after
// "4.0.10". The edition counts only between equal versions, so 4.0.51-qm1 beats 4.0.50-qm9, and an
// equal version is not newer.
TEST(EditionVersion, OrdersBySemanticVersionThenEdition) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"4.0.51-qm1", "4.0.50-qm9", true},  {"4.0.50-qm10", "4.0.50-qm9", true},
      {"4.0.50-qm1", "4.0.50-qm1", false}, {"4.1.0-qm1", "4.0.99-qm3", true},
      {"4.0.9-qm1", "4.0.10-qm1", false},
  };
  for (const auto& c : cases) {
    // Both strings are dereferenced right after parsing, so a new row must use the full edition
    // form.
    EXPECT_EQ(is_newer(*parse_edition_version(c.candidate), *parse_edition_version(c.current)),
              c.newer)
        << c.candidate << " vs " << c.current;
  }
}

TEST(CurrentRelease, IsAnEditionVersionAndTheBuiltInKeyDecodes) {
  EXPECT_TRUE(parse_edition_version(current_release().version));
  // The build is pinned to its exact text, so raising it in the program means changing this line
  // as well.
  EXPECT_EQ(current_release().build, "2026.12.08.1");
  // A manifest signed by some other key is refused by the built-in key, past the key decode.
  SigningKey key;
  auto r = verify_manifest(key.envelope(payload_with(packages(kDigest, "10"))),
                           builtin_update_public_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "更新清单签名验证失败");
}

}  // namespace
}  // namespace tallowby::services::updates
