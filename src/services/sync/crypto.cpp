/*
 * Derives an AES-256 key from a passphrase and a salt, then uses it in two ways: to sign a fixed
 * label whose HMAC travels in the manifest, and to seal the artifact bytes. The upload and
 * download checks classify the manifest's encryption block against the local passphrase and turn
 * that state into permission or a localized refusal. Artifact bytes then go through
 * encrypt_if_configured or decrypt_if_encrypted, which trim the passphrase before handing it down.
 * The functions beneath them take the passphrase as given, so an untrimmed one there derives a
 * different key. No state is kept between calls, and each derivation repeats the full 600,000
 * rounds.
 */
#include "services/sync/crypto.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <vector>

#include "core/crypto.hpp"
#include "core/unicode.hpp"
#include "services/sync/protocol.hpp"

namespace tallowby::services::sync {

namespace {

namespace crypto = core::crypto;
using Bytes = std::vector<std::uint8_t>;

// The text every device signs with the derived key; changing it fails every existing check.
constexpr std::string_view kKeyCheckLabel = "tallowby/sync/key-check/v2.";
static_assert(kKeyCheckLabel.size() == 27);
// Decryption cuts an artifact at fixed offsets, so a changed magic length would shift the salt,
// the nonce and the ciphertext.
static_assert(kEncryptionMagic.size() == 15);
constexpr std::size_t kHeaderBytes = kEncryptionMagic.size() + kSyncSaltBytes;  // 31
// The nonce fills bytes 31 to 42, and the ciphertext begins at 43.
constexpr std::size_t kCipherStart = kHeaderBytes + crypto::kGcmNonceBytes;   // 43
// 43 plus the 16-byte tag is 59, the length of a sealed empty text. protocol.hpp states that
// number on its own, and this assert keeps the two in step.
static_assert(kCipherStart + crypto::kGcmTagBytes == kEncryptionOverheadBytes);

// Wipes the key when it goes.
struct DerivedKey {
  Bytes bytes;
  // A plain memset just before the buffer is freed may be optimized away; OPENSSL_cleanse is not.
  // The body runs before the vector releases its memory, so the bytes are still there to
  // overwrite.
  ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Neither the key check nor the artifact records the round count. Changing it alone would fail
// existing key checks and leave sealed artifacts undecryptable.
DerivedKey derive_key(std::string_view passphrase, std::span<const std::uint8_t> salt) {
  return {crypto::pbkdf2_hmac_sha256(passphrase, salt, kKeyDerivationRounds, 32)};
}

// Borrows the vector's memory: the view is valid only while the vector lives and is not resized.
std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Shared by the upload and download checks, so both report one error code; the number shown is the
// remote block's, not the local one.
AppError unsupported_version(std::uint32_t version) {
  return AppError::localized(
      "sync.encryption.unsupported_version",
      fmt::format("远端同步数据使用了不受支持的加密格式 (v{})，请升级 Tallowby 后重试。", version),
      fmt::format("Remote sync data uses an unsupported encryption format (v{}). Upgrade "
                  "Tallowby and try again.",
                  version));
}

}  // namespace

std::string trim_passphrase(std::string_view configured) {
  return std::string(core::trim_white_space(configured));
}

// The passphrase must already be trimmed. remote_encryption_state trims before it verifies, so a
// check made from " abc" would never match the "abc" tried later.
std::expected<models::SyncEncryptionMeta, std::string> make_sync_key_check(
    std::string_view passphrase) {
  // A new salt each time means the same passphrase gives a different check on every call. Two
  // metadata blocks therefore can't be compared for equality to learn whether their keys agree.
  auto salt = crypto::random_bytes(kSyncSaltBytes);
  if (!salt) {
    return std::unexpected("Failed to generate key-check salt");
  }
  const DerivedKey key = derive_key(passphrase, *salt);
  const Bytes check = crypto::hmac_sha256(key.bytes, kKeyCheckLabel);
  return models::SyncEncryptionMeta{models::kSyncEncryptionVersion, crypto::hex_lower(*salt),
                                    crypto::hex_lower(check)};
}

KeyCheckOutcome verify_sync_key_check(std::string_view passphrase, std::uint32_t version,
                                      std::string_view salt, std::string_view key_check) {
  // Tested before the hex fields, so a block of another version is reported as unsupported and not
  // as damaged.
  if (version != models::kSyncEncryptionVersion) {
    return KeyCheckOutcome::UnsupportedVersion;
  }
  auto salt_bytes = crypto::hex_decode(salt);
  auto check_bytes = crypto::hex_decode(key_check);
  // The decoded lengths must be exact: 32 hex digits for the salt and 64 for the check. Testing
  // them here spares a malformed block the costly key derivation.
  if (!salt_bytes || !check_bytes || salt_bytes->size() != kSyncSaltBytes ||
      check_bytes->size() != kSyncKeyCheckBytes) {
    return KeyCheckOutcome::InvalidMetadata;
  }
  const DerivedKey key = derive_key(passphrase, *salt_bytes);
  const Bytes check = crypto::hmac_sha256(key.bytes, kKeyCheckLabel);
  return crypto::constant_time_equal(check, *check_bytes) ? KeyCheckOutcome::Match
                                                          : KeyCheckOutcome::Mismatch;
}

// The order of the tests decides the answer. An unsupported version is reported even without a
// passphrase, while a malformed salt or check shows up only when there is one, because MissingKey
// returns before either is decoded.
RemoteEncryptionState remote_encryption_state(const SyncManifest* manifest,
                                              std::string_view passphrase) {
  if (manifest == nullptr || !manifest->encryption) {
    return {RemoteEncryption::NotEncrypted, 0};
  }
  const auto& block = *manifest->encryption;
  if (block.version != models::kSyncEncryptionVersion) {
    return {RemoteEncryption::UnsupportedVersion, block.version};
  }
  const std::string pass = trim_passphrase(passphrase);
  if (pass.empty()) {
    return {RemoteEncryption::MissingKey, block.version};
  }
  switch (verify_sync_key_check(pass, block.version, block.salt, block.key_check)) {
    case KeyCheckOutcome::Match:
      return {RemoteEncryption::KeyMatches, block.version};
    case KeyCheckOutcome::Mismatch:
      return {RemoteEncryption::KeyMismatch, block.version};
    case KeyCheckOutcome::UnsupportedVersion:
      return {RemoteEncryption::UnsupportedVersion, block.version};
    case KeyCheckOutcome::InvalidMetadata:
      break;
  }
  return {RemoteEncryption::InvalidMetadata, block.version};
}

// A plaintext remote passes whether or not a passphrase is set, which lets a first encrypted
// upload replace it.
Status check_upload_encryption(const SyncManifest* manifest, std::string_view passphrase,
                               bool allow_plaintext_overwrite) {
  const RemoteEncryptionState state = remote_encryption_state(manifest, passphrase);
  switch (state.kind) {
    case RemoteEncryption::NotEncrypted:
    case RemoteEncryption::KeyMatches:
      return {};
    case RemoteEncryption::MissingKey:
      // The flag covers only a device without a passphrase, whose upload goes out as plaintext. A
      // wrong key or an unsupported version stays refused even with the flag set.
      if (allow_plaintext_overwrite) {
        return {};
      }
      return fail(AppError::localized(
          "sync.encryption.remote_encrypted_missing_key",
          "远端同步数据已加密，但当前设备未配置加密密钥，已阻止明文覆盖。请填写与其他设备一致的云"
          "数据加密密钥后再上传。",
          "Remote sync data is encrypted, but this device has no encryption key configured. "
          "Enter the same Cloud Data Encryption Key used on your other devices before "
          "uploading."));
    case RemoteEncryption::KeyMismatch:
      return fail(AppError::localized(
          "sync.encryption.key_mismatch",
          "当前设备的云数据加密密钥与远端不匹配，已阻止上传。请填写与其他设备一致的云数据加密密钥"
          "。",
          "This device's Cloud Data Encryption Key does not match the encrypted remote "
          "snapshot. Enter the same key used on your other devices before uploading."));
    case RemoteEncryption::UnsupportedVersion:
      return fail(unsupported_version(state.version));
    case RemoteEncryption::InvalidMetadata:
      break;
  }
  // Reached by InvalidMetadata through its break. Ending in a refusal also means that a state the
  // switch doesn't name blocks the upload.
  return fail(AppError::localized("sync.encryption.invalid_metadata",
                                  "远端 manifest 中的加密校验信息无效，已阻止上传。",
                                  "Remote manifest contains invalid encryption metadata; upload "
                                  "refused."));
}

Status check_download_encryption(const SyncManifest& manifest, std::string_view passphrase) {
  const RemoteEncryptionState state = remote_encryption_state(&manifest, passphrase);
  switch (state.kind) {
    case RemoteEncryption::NotEncrypted:
      // NotEncrypted is returned before the passphrase is looked at, so the state doesn't say
      // whether one is set. It is trimmed here, and one of white space only counts as none and
      // lets the plaintext through.
      if (!trim_passphrase(passphrase).empty()) {
        return fail(AppError::localized(
            "sync.encryption.remote_not_encrypted",
            "远端同步数据未加密，但当前设备已设置云数据加密密钥，已拒绝下载明文快照。如需使用该快照"
            "，请先清除本机的加密密钥。",
            "Remote sync data is not encrypted, but this device has a Cloud Data Encryption Key "
            "set; the plaintext snapshot was refused. To use it, clear the key on this device "
            "first."));
      }
      return {};
    case RemoteEncryption::KeyMatches:
      return {};
    case RemoteEncryption::MissingKey:
      return fail(AppError::localized(
          "sync.encryption.missing_key",
          "远端同步数据已加密，但当前设备未配置加密密钥。请在同步设置中填写云数据加密密钥。",
          "Remote sync data is encrypted, but no encryption key is configured. Set the Cloud "
          "Data Encryption Key in sync settings."));
    case RemoteEncryption::KeyMismatch:
      return fail(AppError::localized(
          "sync.encryption.download_key_mismatch",
          "当前设备的云数据加密密钥与远端不匹配，无法解密。请检查密钥是否与其他设备一致。",
          "This device's Cloud Data Encryption Key does not match the remote snapshot. Check "
          "that it matches your other devices."));
    case RemoteEncryption::UnsupportedVersion:
      return fail(unsupported_version(state.version));
    case RemoteEncryption::InvalidMetadata:
      break;
  }
  return fail(AppError::localized("sync.encryption.invalid_metadata",
                                  "远端 manifest 中的加密校验信息无效，无法解密。",
                                  "Remote manifest contains invalid encryption metadata."));
}

std::expected<std::string, std::string> encrypt_sync_artifact(std::string_view plain,
                                                              std::string_view passphrase) {
  auto salt = crypto::random_bytes(kSyncSaltBytes);
  if (!salt) {
    return std::unexpected("Failed to generate salt");
  }
  auto nonce = crypto::random_bytes(crypto::kGcmNonceBytes);
  if (!nonce) {
    return std::unexpected("Failed to generate nonce");
  }
  const DerivedKey key = derive_key(passphrase, *salt);
  std::string out;
  // The exact final size: 1,000 plain bytes become 15 + 16 + 12 + 1,000 + 16 = 1,059.
  out.reserve(plain.size() + kEncryptionOverheadBytes);
  out += kEncryptionMagic;
  out += as_text(*salt);
  // A copy taken while `out` holds just the magic and the salt. These 31 bytes stay readable but
  // are authenticated, and decryption passes the same 31; taking the copy after the nonce is
  // appended would make every open fail.
  const std::string aad = out;
  auto sealed = crypto::aes256_gcm_seal(key.bytes, *nonce, aad, plain);
  if (!sealed) {
    return std::unexpected(fmt::format("Encryption failed: {}", sealed.error()));
  }
  out += as_text(*nonce);
  out += *sealed;
  return out;
}

std::expected<std::string, std::string> decrypt_sync_artifact(std::string_view data,
                                                              std::string_view passphrase) {
  // Wants the whole magic with its version, while decrypt_if_encrypted looks only for the shorter
  // prefix. Data starting "TALLOWBY ENC v3" thus gets here and fails with this error instead of
  // passing as plaintext.
  if (data.size() < kEncryptionMagic.size() || !data.starts_with(kEncryptionMagic)) {
    return std::unexpected("Unsupported or invalid encryption header — expected TALLOWBY ENC v2");
  }
  // Must precede the cuts below, since substr throws when its start lies past the end. 58 bytes
  // are refused; 59 are enough and hold an empty plaintext.
  if (data.size() < kEncryptionOverheadBytes) {
    return std::unexpected("Data too short to be a valid encrypted artifact");
  }
  const auto salt = as_bytes(data.substr(kEncryptionMagic.size(), kSyncSaltBytes));
  const auto nonce = as_bytes(data.substr(kHeaderBytes, crypto::kGcmNonceBytes));
  // The salt comes from the artifact itself, not from the manifest's key check, whose salt is
  // drawn separately.
  const DerivedKey key = derive_key(passphrase, salt);
  auto plain =
      crypto::aes256_gcm_open(key.bytes, nonce, data.substr(0, kHeaderBytes), data.substr(kCipherStart));
  if (!plain) {
    // A failed tag check looks the same for a wrong key and for altered bytes, hence the question
    // mark.
    return std::unexpected(fmt::format("Decryption failed (wrong key?): {}", plain.error()));
  }
  return std::move(*plain);
}

Result<UploadBody> encrypt_if_configured(std::string plain, std::string_view plain_content_type,
                                         std::string_view passphrase) {
  const std::string pass = trim_passphrase(passphrase);
  if (pass.empty()) {
    return UploadBody{std::move(plain), std::string(plain_content_type)};
  }
  auto sealed = encrypt_sync_artifact(plain, pass);
  if (!sealed) {
    return fail(AppError::config(fmt::format("Encryption failed: {}", sealed.error())));
  }
  // The caller's content type is dropped here, as it describes the plain bytes and not the sealed
  // ones.
  return UploadBody{std::move(*sealed), "application/octet-stream"};
}

Result<std::string> decrypt_if_encrypted(std::string data, std::string_view passphrase,
                                         std::string_view artifact_name) {
  const std::string pass = trim_passphrase(passphrase);
  if (!data.starts_with(kEncryptedPrefix)) {
    // The same refusal as in check_download_encryption, made again for each artifact because its
    // bytes may disagree with what the manifest says.
    if (!pass.empty()) {
      return fail(AppError::localized(
          "sync.encryption.artifact_not_encrypted",
          fmt::format("远端 artifact {} 未加密，但当前设备已设置加密密钥，已拒绝。", artifact_name),
          fmt::format("Remote artifact {} is not encrypted although an encryption key is set; "
                      "refused.",
                      artifact_name)));
    }
    return data;
  }
  if (pass.empty()) {
    return fail(AppError::localized(
        "sync.encryption.missing_key",
        fmt::format("远端 artifact {} 已加密，但未配置加密密钥。请在同步设置中填写云数据加密密钥。",
                    artifact_name),
        fmt::format("Remote artifact {} is encrypted but no encryption key is configured. Set "
                    "the cloud data encryption key in sync settings.",
                    artifact_name)));
  }
  auto plain = decrypt_sync_artifact(data, pass);
  if (!plain) {
    return fail(AppError::config(
        fmt::format("Decryption of {} failed: {}", artifact_name, plain.error())));
  }
  return std::move(*plain);
}

}  // namespace tallowby::services::sync
