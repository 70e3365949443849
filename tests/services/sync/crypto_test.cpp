// Passphrase protection of sync snapshots: the primitives against published vectors, the
// encrypted artifact's layout and tamper resistance, and the upload and download guards.

#include "services/sync/crypto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/crypto.hpp"
#include "services/sync/protocol.hpp"

namespace tallowby::services::sync {
namespace {

namespace crypto = core::crypto;

// Needs well-formed hex, because the decoded result is dereferenced without a test. It is meant
// for the literals in this file.
std::vector<std::uint8_t> unhex(std::string_view h) { return *crypto::hex_decode(h); }
// The cipher functions take associated data and plaintext as text, and the key and nonce as byte
// vectors, hence the two forms.
std::string unhex_text(std::string_view h) {
  auto b = unhex(h);
  return {b.begin(), b.end()};
}
// Lets binary strings, which may hold zero bytes, be compared and printed as readable hex.
std::string hex_of(std::string_view s) {
  return crypto::hex_lower({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Asking for 64 bytes makes the derivation produce two SHA-256 blocks of 32, so the step from one
// block to the next is tested too. The two vectors also differ in rounds, 1 against 80,000.
TEST(SyncPrimitives, Pbkdf2MatchesRfc7914Vectors) {
  const std::string salt1 = "salt";
  EXPECT_EQ(crypto::hex_lower(crypto::pbkdf2_hmac_sha256(
                "passwd", {reinterpret_cast<const std::uint8_t*>(salt1.data()), salt1.size()}, 1,
                64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // Kept in a named string because the call receives a pointer into it.
  const std::string salt2 = "NaCl";
  EXPECT_EQ(crypto::hex_lower(crypto::pbkdf2_hmac_sha256(
                "Password", {reinterpret_cast<const std::uint8_t*>(salt2.data()), salt2.size()},
                80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// The last case has 60 bytes of plaintext, three whole 16-byte blocks and one of 12, so a partial
// final block is covered together with associated data.
TEST(SyncPrimitives, AesGcmMatchesTheSpecification256BitCases) {
  const struct {
    const char* key;
    const char* iv;
    const char* aad;
    const char* plain;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    auto sealed =
        crypto::aes256_gcm_seal(unhex(c.key), unhex(c.iv), unhex_text(c.aad), unhex_text(c.plain));
    ASSERT_TRUE(sealed) << sealed.error();
    // The sealed form is the ciphertext with the 16-byte tag directly behind it. Opening takes
    // that same joined string.
    EXPECT_EQ(hex_of(*sealed), std::string(c.cipher) + c.tag);
    auto opened = crypto::aes256_gcm_open(unhex(c.key), unhex(c.iv), unhex_text(c.aad), *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(hex_of(*opened), c.plain);
  }
}

// Every derivation costs 600,000 rounds: the artifacts and blocks below are made once.
class SyncEncryption : public ::testing::Test {
 protected:
  // The shared objects are raw pointers that TearDownTestSuite deletes. They start as null, so
  // stopping at a failed assertion here leaves nothing that cannot be deleted. Tests must copy an
  // object before changing it, since the later ones read the same data.
  static void SetUpTestSuite() {
    auto block = make_sync_key_check("correct horse");
    ASSERT_TRUE(block) << block.error();
    block_ = new models::SyncEncryptionMeta(*block);
    auto empty = encrypt_sync_artifact("", "correct horse");
    ASSERT_TRUE(empty) << empty.error();
    empty_ = new std::string(*empty);
    auto sealed = encrypt_sync_artifact("INSERT INTO providers VALUES (1);", "correct horse");
    ASSERT_TRUE(sealed) << sealed.error();
    sealed_ = new std::string(*sealed);
  }
  static void TearDownTestSuite() {
    delete block_;
    delete empty_;
    delete sealed_;
  }
  // Sets nothing but the encryption block. Passing nullopt stands for a remote whose data was
  // uploaded as plaintext.
  static SyncManifest manifest_with(std::optional<models::SyncEncryptionMeta> block) {
    SyncManifest m;
    m.encryption = std::move(block);
    return m;
  }
  static models::SyncEncryptionMeta* block_;
  static std::string* empty_;
  static std::string* sealed_;
};
models::SyncEncryptionMeta* SyncEncryption::block_ = nullptr;
std::string* SyncEncryption::empty_ = nullptr;
std::string* SyncEncryption::sealed_ = nullptr;

// The size is pure overhead: 15 bytes of magic, 16 of salt, 12 of nonce and 16 of tag make 59.
// This is also the shortest valid artifact, so cutting one byte gives the "too short" error rather
// than a failed decryption.
TEST_F(SyncEncryption, AnEmptyArtifactTakesExactly59BytesAndComesBack) {
  EXPECT_EQ(empty_->size(), 59u);
  EXPECT_TRUE(empty_->starts_with("TALLOWBY ENC v2"));
  auto plain = decrypt_sync_artifact(*empty_, "correct horse");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "");
  EXPECT_EQ(decrypt_sync_artifact(empty_->substr(0, 58), "correct horse").error(),
            "Data too short to be a valid encrypted artifact");
}

// The salt starts at offset 15, the nonce at 31 and the ciphertext at 43, so the offsets 20, 35
// and 45 fall inside one part each. Offset 14 is the last character of the magic. A change to the
// layout needs new offsets here.
TEST_F(SyncEncryption, OneChangedByteAnywhereFailsDecryption) {
  // Magic's version, salt, nonce, ciphertext, tag.
  for (std::size_t at : {std::size_t{14}, std::size_t{20}, std::size_t{35}, std::size_t{45},
                         sealed_->size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = *sealed_;
    // Flips the lowest bit, which turns the version '2' into '3' at offset 14. That is refused by
    // the header check, while a change further on surfaces when the tag is verified.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    auto r = decrypt_sync_artifact(changed, "correct horse");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(at == 14 ? "Unsupported or invalid encryption header"
                                               : "Decryption failed (wrong key?): "))
        << r.error();
  }
  // A wrong passphrase gives the same message as a changed byte, because authenticated decryption
  // cannot tell the two apart.
  EXPECT_TRUE(decrypt_sync_artifact(*sealed_, "battery staple")
                  .error()
                  .starts_with("Decryption failed (wrong key?): "));
}

// Trimming covers the ideographic space U+3000 as well as ASCII blanks. The space between the two
// words stays, as it belongs to the passphrase.
TEST_F(SyncEncryption, APaddedPassphraseIsTheTrimmedOne) {
  auto plain = decrypt_if_encrypted(*sealed_, " \t correct horse\u3000\n", "db.sql");
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(*plain, "INSERT INTO providers VALUES (1);");
  EXPECT_EQ(verify_sync_key_check("correct horse", 2, block_->salt, block_->key_check),
            KeyCheckOutcome::Match);
  // The temporary manifest lives until the end of the full expression, so the pointer taken from
  // it is valid during the call.
  EXPECT_EQ(remote_encryption_state(std::make_unique<SyncManifest>(manifest_with(*block_)).get(),
                                    "  correct horse  "),
            (RemoteEncryptionState{RemoteEncryption::KeyMatches, 2}));
  // A passphrase of nothing but blanks trims to empty, which the other functions treat as no key
  // at all.
  EXPECT_EQ(trim_passphrase(" \u3000 "), "");
}

// The lengths count hex digits: 32 digits are a 16-byte salt and 64 are a 32-byte key check.
TEST_F(SyncEncryption, FreshSaltsMakeEveryEncryptionDifferent) {
  EXPECT_EQ(block_->salt.size(), 32u);
  EXPECT_EQ(block_->key_check.size(), 64u);
  auto again = encrypt_if_configured("", "application/sql", "correct horse");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content_type, "application/octet-stream");
  // Passphrase and content are those of empty_, so the difference comes from the values drawn
  // afresh for each encryption.
  EXPECT_NE(again->bytes, *empty_);
  // With a blank passphrase both the bytes and the content type pass through unchanged.
  auto plain = encrypt_if_configured("x", "application/sql", "   ");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, "x");
  EXPECT_EQ(plain->content_type, "application/sql");
}

TEST_F(SyncEncryption, KeyCheckAndRemoteStates) {
  // Works on a copy, so the block shared by the suite stays as it was made.
  auto edit = [&](std::function<void(models::SyncEncryptionMeta&)> f) {
    models::SyncEncryptionMeta b = *block_;
    f(b);
    return std::optional(b);
  };
  // The number in each result is the version found in the remote block, or 0 without one. The
  // version is judged before the passphrase, so version 3 is reported even when no key is set. A
  // malformed block is told apart from a wrong key: a salt of 30 digits or a 'z' in the key check
  // gives InvalidMetadata, not KeyMismatch.
  const struct {
    const char* what;
    bool has_manifest;
    std::optional<models::SyncEncryptionMeta> block;
    const char* passphrase;
    RemoteEncryptionState want;
  } cases[] = {
      {"no manifest", false, std::nullopt, "x", {RemoteEncryption::NotEncrypted, 0}},
      {"no block", true, std::nullopt, "x", {RemoteEncryption::NotEncrypted, 0}},
      {"version 3, even without a key",
       true,
       edit([](auto& b) { b.version = 3; }),
       "",
       {RemoteEncryption::UnsupportedVersion, 3}},
      {"spaces only", true, *block_, "   ", {RemoteEncryption::MissingKey, 2}},
      {"30-digit salt",
       true,
       edit([](auto& b) { b.salt.resize(30); }),
       "correct horse",
       {RemoteEncryption::InvalidMetadata, 2}},
      {"non-hex key check",
       true,
       edit([](auto& b) { b.key_check.back() = 'z'; }),
       "correct horse",
       {RemoteEncryption::InvalidMetadata, 2}},
      {"other key", true, *block_, "battery staple", {RemoteEncryption::KeyMismatch, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncManifest m = manifest_with(c.block);
    EXPECT_EQ(remote_encryption_state(c.has_manifest ? &m : nullptr, c.passphrase), c.want);
  }
}

// The two directions differ on a plaintext remote when a key is set. Uploading is allowed, since
// it replaces the data with encrypted data, but downloading is refused, since it would accept
// unprotected data where encryption is expected.
TEST_F(SyncEncryption, GuardsRefuseWhatWouldLoseOrSwapData) {
  const SyncManifest plain_remote = manifest_with(std::nullopt);
  const SyncManifest encrypted = manifest_with(*block_);
  SyncManifest v3 = manifest_with(*block_);
  v3.encryption->version = 3;
  auto key_of = [](const Status& s) { return s ? std::string() : s.error().key; };
  // An empty string means that the guard lets the request pass. A null download means that the
  // guard is not called for that row, which the first row needs because there is no manifest to
  // refer to.
  const struct {
    const char* what;
    const SyncManifest* manifest;
    const char* passphrase;
    bool allow_overwrite;
    const char* upload;
    const char* download;
  } cases[] = {
      {"nothing remote", nullptr, "correct horse", false, "", nullptr},
      {"plain remote, no key", &plain_remote, "", false, "", ""},
      {"plain remote, key set", &plain_remote, "correct horse", false, "",
       "sync.encryption.remote_not_encrypted"},
      {"encrypted, no key", &encrypted, "", false, "sync.encryption.remote_encrypted_missing_key",
       "sync.encryption.missing_key"},
      {"encrypted, no key, overwrite allowed", &encrypted, "", true, "", nullptr},
      {"encrypted, other key", &encrypted, "battery staple", false, "sync.encryption.key_mismatch",
       "sync.encryption.download_key_mismatch"},
      {"encrypted, same key", &encrypted, "correct horse", false, "", ""},
      {"version 3", &v3, "", false, "sync.encryption.unsupported_version",
       "sync.encryption.unsupported_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key_of(check_upload_encryption(c.manifest, c.passphrase, c.allow_overwrite)),
              c.upload);
    if (c.download != nullptr) {
      EXPECT_EQ(key_of(check_download_encryption(*c.manifest, c.passphrase)), c.download);
    }
  }
  auto refused = check_download_encryption(plain_remote, "correct horse");
  EXPECT_EQ(refused.error().en,
            "Remote sync data is not encrypted, but this device has a Cloud Data Encryption Key "
            "set; the plaintext snapshot was refused. To use it, clear the key on this device "
            "first.");
  // The version in the message comes from the remote block, here the 3 set above.
  EXPECT_EQ(check_upload_encryption(&v3, "", false).error().en,
            "Remote sync data uses an unsupported encryption format (v3). Upgrade Tallowby and try "
            "again.");
}

// The plaintext is different from the sealed content, as if the remote file had been replaced. The
// wrapper must report this instead of returning the text.
TEST_F(SyncEncryption, ArtifactWrapperRefusesPlaintextWhenAKeyIsSet) {
  auto swapped = decrypt_if_encrypted("INSERT INTO providers VALUES (666);", "correct horse",
                                      "db.sql");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().key, "sync.encryption.artifact_not_encrypted");
  EXPECT_EQ(swapped.error().en,
            "Remote artifact db.sql is not encrypted although an encryption key is set; refused.");
  // Without a key a plain artifact passes unchanged and an encrypted one is refused.
  EXPECT_EQ(*decrypt_if_encrypted("plain", "", "db.sql"), "plain");
  EXPECT_EQ(decrypt_if_encrypted(*sealed_, "", "skills.zip").error().en,
            "Remote artifact skills.zip is encrypted but no encryption key is configured. Set the "
            "cloud data encryption key in sync settings.");
  // Another version after the prefix counts as encrypted and fails on its header.
  std::string other = *sealed_;
  // Offset 14 is the digit just after "TALLOWBY ENC v", so the prefix still matches. The artifact
  // therefore fails as an unreadable encrypted one and not as plaintext, with the artifact's name
  // put before the inner message.
  other[14] = '9';
  auto r = decrypt_if_encrypted(other, "correct horse", "db.sql");
  EXPECT_EQ(r.error().kind, ErrorKind::Config);
  EXPECT_EQ(r.error().text,
            "Decryption of db.sql failed: Unsupported or invalid encryption header — expected "
            "TALLOWBY ENC v2");
}

}  // namespace
}  // namespace tallowby::services::sync
