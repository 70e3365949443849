#include "models/sync_records.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <string_view>
#include <vector>

#include "core/hex.hpp"
#include "models/record_impl.hpp"
#include "models/value_readers.hpp"

namespace tallowby::models {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kTagBytes = 32;
constexpr int kIterations = 600000;
// Fixed label every device signs; changing it breaks checks against existing remotes.
constexpr std::string_view kKeyCheckLabel = "tallowby/sync/key-check/v2.";
static_assert(kKeyCheckLabel.size() == 27);

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0f]);
  }
  return out;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = core::hex_digit_value(s[i]);
    const int lo = core::hex_digit_value(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::array<unsigned char, kTagBytes>> compute_tag(std::string_view passphrase,
                                                                const unsigned char* salt) {
  std::array<unsigned char, kTagBytes> key{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                        static_cast<int>(kSaltBytes), kIterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    return std::nullopt;
  }
  std::array<unsigned char, kTagBytes> tag{};
  unsigned int len = 0;
  const auto* ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                        reinterpret_cast<const unsigned char*>(kKeyCheckLabel.data()),
                        kKeyCheckLabel.size(), tag.data(), &len);
  OPENSSL_cleanse(key.data(), key.size());
  if (ok == nullptr || len != kTagBytes) {
    return std::nullopt;
  }
  return tag;
}

}  // namespace

const RecordDesc<SyncEncryptionMeta>& record_desc(Tag<SyncEncryptionMeta>) {
  static const auto d = record<SyncEncryptionMeta>("SyncEncryptionMeta")
                            .field("version", &SyncEncryptionMeta::version)
                            .field("salt", &SyncEncryptionMeta::salt)
                            .field("keyCheck", &SyncEncryptionMeta::key_check);
  return d;
}

const RecordDesc<ArtifactMeta>& record_desc(Tag<ArtifactMeta>) {
  static const auto d = record<ArtifactMeta>("ArtifactMeta")
                            .field("sha256", &ArtifactMeta::sha256)
                            .field("size", &ArtifactMeta::size);
  return d;
}

Result<SyncEncryptionMeta> make_sync_key_check(std::string_view passphrase) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(AppError::message("Failed to generate key-check salt"));
  }
  auto tag = compute_tag(passphrase, salt.data());
  if (!tag) {
    return std::unexpected(AppError::message("Failed to derive the key-check tag"));
  }
  return SyncEncryptionMeta{kSyncEncryptionVersion, to_hex(salt.data(), salt.size()),
                            to_hex(tag->data(), tag->size())};
}

bool verify_sync_key_check(std::string_view passphrase, const std::string& salt,
                           const std::string& key_check) {
  auto salt_bytes = from_hex(salt);
  auto check_bytes = from_hex(key_check);
  if (!salt_bytes || !check_bytes || salt_bytes->size() != kSaltBytes ||
      check_bytes->size() != kTagBytes) {
    return false;
  }
  auto tag = compute_tag(passphrase, salt_bytes->data());
  return tag && CRYPTO_memcmp(tag->data(), check_bytes->data(), kTagBytes) == 0;
}

RemoteEncryptionCheck classify_remote_encryption(const std::optional<SyncEncryptionMeta>& meta,
                                                 std::string_view passphrase) {
  if (!meta) {
    return {RemoteEncryption::NotEncrypted, 0};
  }
  if (meta->version != kSyncEncryptionVersion) {
    return {RemoteEncryption::UnsupportedVersion, meta->version};
  }
  const auto pass = trim_ascii_space(passphrase);
  if (pass.empty()) {
    return {RemoteEncryption::PassphraseMissing, meta->version};
  }
  auto salt = from_hex(meta->salt);
  auto check = from_hex(meta->key_check);
  if (!salt || !check || salt->size() != kSaltBytes || check->size() != kTagBytes) {
    return {RemoteEncryption::InvalidMetadata, meta->version};
  }
  return {verify_sync_key_check(pass, meta->salt, meta->key_check) ? RemoteEncryption::KeyMatches
                                                                   : RemoteEncryption::KeyMismatch,
          meta->version};
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::SyncEncryptionMeta);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ArtifactMeta);
