#pragma once
// Passphrase protection of a sync snapshot: the key check carried in the manifest, the
// encrypted form of "db.sql" and "skills.zip" (magic, salt, nonce, AES-256-GCM ciphertext and
// tag, the key from PBKDF2-HMAC-SHA256), the remote snapshot's state against this device's
// passphrase and the guards of uploads and downloads. Callers: the snapshot build, the WebDAV
// and S3 artifact fetches and the upload and download flows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/sync_records.hpp"

namespace tallowby::services::sync {

struct SyncManifest;

inline constexpr std::uint32_t kKeyDerivationRounds = 600'000;
inline constexpr std::size_t kSyncSaltBytes = 16;
inline constexpr std::size_t kSyncKeyCheckBytes = 32;
inline constexpr std::string_view kEncryptionMagic = "TALLOWBY ENC v2";
// What marks an encrypted artifact: the magic up to its version.
inline constexpr std::string_view kEncryptedPrefix = "TALLOWBY ENC ";

// The passphrase as it is used: Unicode white space trimmed at both ends ("" means none).
std::string trim_passphrase(std::string_view configured);

// A fresh salt and the key check of `passphrase` (trimmed, not empty), version 2.
std::expected<models::SyncEncryptionMeta, std::string> make_sync_key_check(
    std::string_view passphrase);

enum class KeyCheckOutcome : std::uint8_t { Match, Mismatch, UnsupportedVersion, InvalidMetadata };
// Derives the key from the block's salt and compares its check in constant time.
KeyCheckOutcome verify_sync_key_check(std::string_view passphrase, std::uint32_t version,
                                      std::string_view salt, std::string_view key_check);

enum class RemoteEncryption : std::uint8_t {
  NotEncrypted,
  KeyMatches,
  MissingKey,
  KeyMismatch,
  UnsupportedVersion,
  InvalidMetadata,
};
struct RemoteEncryptionState {
  RemoteEncryption kind = RemoteEncryption::NotEncrypted;
  std::uint32_t version = 0;  // the block's, for UnsupportedVersion
  friend bool operator==(const RemoteEncryptionState&, const RemoteEncryptionState&) = default;
};
// `manifest` may be null (no remote snapshot); `passphrase` as configured.
RemoteEncryptionState remote_encryption_state(const SyncManifest* manifest,
                                              std::string_view passphrase);

// Before anything is written remotely: refuses to overwrite an encrypted snapshot without the
// key (unless `allow_plaintext_overwrite`) or with another key.
Status check_upload_encryption(const SyncManifest* manifest, std::string_view passphrase,
                               bool allow_plaintext_overwrite);
// Before any artifact is fetched. With a passphrase set, a snapshot without encryption is
// refused too: whoever can write the remote store must not slip plaintext data in.
Status check_download_encryption(const SyncManifest& manifest, std::string_view passphrase);

// The encrypted form (the plain length plus 59 bytes); failures are plain texts.
std::expected<std::string, std::string> encrypt_sync_artifact(std::string_view plain,
                                                              std::string_view passphrase);
std::expected<std::string, std::string> decrypt_sync_artifact(std::string_view data,
                                                              std::string_view passphrase);

struct UploadBody {
  std::string bytes;
  std::string content_type;
};
// Plain bytes with `plain_content_type` without a passphrase, else the encrypted form as
// "application/octet-stream".
Result<UploadBody> encrypt_if_configured(std::string plain, std::string_view plain_content_type,
                                         std::string_view passphrase);
// An artifact as fetched: decrypted when it carries the prefix (a passphrase is needed), passed
// through when plain and no passphrase is set, refused when plain and one is set.
Result<std::string> decrypt_if_encrypted(std::string data, std::string_view passphrase,
                                         std::string_view artifact_name);

}  // namespace tallowby::services::sync
