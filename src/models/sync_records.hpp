#pragma once
// Records nested in a sync snapshot's manifest: the encryption metadata that lets a device
// check its passphrase against a remote snapshot before touching it, and one artifact's
// size and digest. Also the key check itself, shared by upload and download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::models {

inline constexpr std::uint32_t kSyncEncryptionVersion = 2;

struct SyncEncryptionMeta {
  std::uint32_t version = kSyncEncryptionVersion;
  std::string salt;       // 16 random bytes, lowercase hex
  std::string key_check;  // 32-byte tag, lowercase hex
  friend bool operator==(const SyncEncryptionMeta&, const SyncEncryptionMeta&) = default;
};
const RecordDesc<SyncEncryptionMeta>& record_desc(Tag<SyncEncryptionMeta>);

struct ArtifactMeta {
  std::string sha256;  // digest of the plain content, lowercase hex
  std::uint64_t size = 0;
  friend bool operator==(const ArtifactMeta&, const ArtifactMeta&) = default;
};
const RecordDesc<ArtifactMeta>& record_desc(Tag<ArtifactMeta>);

// New metadata for an upload: a fresh salt and the key check of `passphrase` (already
// trimmed, not empty). Fails with "Failed to generate key-check salt" when the random
// source fails.
Result<SyncEncryptionMeta> make_sync_key_check(std::string_view passphrase);

// Recomputes the tag from the passphrase and the salt and compares it with `key_check`
// in constant time.
bool verify_sync_key_check(std::string_view passphrase, const std::string& salt,
                           const std::string& key_check);

enum class RemoteEncryption : std::uint8_t {
  NotEncrypted,
  UnsupportedVersion,
  PassphraseMissing,
  InvalidMetadata,
  KeyMatches,
  KeyMismatch,
};

struct RemoteEncryptionCheck {
  RemoteEncryption outcome = RemoteEncryption::NotEncrypted;
  std::uint32_t version = 0;  // the remote's version, for UnsupportedVersion
  friend bool operator==(const RemoteEncryptionCheck&, const RemoteEncryptionCheck&) = default;
};

// Classifies a remote snapshot's encryption against this device's passphrase (untrimmed).
RemoteEncryptionCheck classify_remote_encryption(const std::optional<SyncEncryptionMeta>& meta,
                                                 std::string_view passphrase);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::SyncEncryptionMeta);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ArtifactMeta);
